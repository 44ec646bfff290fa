// Feeds arbitrary bytes to the PDF reader: first-page text and, for pages
// with little text, the rendering at a small bound.
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  extract_bytes(data, size, ".pdf", 64);
  return 0;
}
