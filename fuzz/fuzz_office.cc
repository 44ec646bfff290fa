// Feeds arbitrary bytes to the Office reader as .docx, .pptx and .xlsx.
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* exts[] = {".docx", ".pptx", ".xlsx"};
  extract_bytes(data, size, exts[size % 3]);
  return 0;
}
