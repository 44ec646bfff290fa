// Feeds arbitrary bytes to the content-date readers: the first byte chooses
// the kind of file (a photo's EXIF, an e-mail's Date: header, a PDF's
// creation date, an Office file's core.xml), the rest is the file.
#include "core/extract/content_date.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* exts[] = {".jpg", ".png", ".eml", ".pdf", ".docx"};
  if (size == 0) {
    return 0;
  }
  with_fuzz_file(data + 1, size - 1, exts[data[0] % 5],
                 [](const std::string& path) { quillet::extract::content_date(path); });
  return 0;
}
