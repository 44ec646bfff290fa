// Feeds arbitrary bytes to the image path under every supported extension:
// the loader choice, the declared-size check before decoding, and decoding
// at a small bound.
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* exts[] = {".png", ".jpg", ".gif", ".webp", ".tiff", ".bmp"};
  extract_bytes(data, size, exts[size % 6], 64);
  return 0;
}
