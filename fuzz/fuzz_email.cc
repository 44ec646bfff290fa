// Feeds arbitrary bytes to the e-mail reader.
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extract_bytes(data, size, ".eml");
  return 0;
}
