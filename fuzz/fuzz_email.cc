// Feeds arbitrary bytes to the e-mail reader.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "extract/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "/tmp/quillet-fuzz-" + std::to_string(::getpid()) + ".eml";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    quillet::extract::extract(path);
  } catch (const std::exception&) {
  }
  ::unlink(path.c_str());
  return 0;
}
