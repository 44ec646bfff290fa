// Feeds arbitrary bytes to the Office reader as .docx, .pptx and .xlsx.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "extract/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* exts[] = {".docx", ".pptx", ".xlsx"};
  const std::string path = "/tmp/quillet-fuzz-" + std::to_string(::getpid()) + exts[size % 3];
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    quillet::extract::extract(path);
  } catch (const std::exception&) {
    // errors are expected; crashes, hangs and leaks are what is looked for
  }
  ::unlink(path.c_str());
  return 0;
}
