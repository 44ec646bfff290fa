#pragma once
// Writes the fuzzer's bytes to a temporary file with the given extension and
// builds its payload; errors are expected, crashes, hangs and leaks are what
// is looked for.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/extract/extract.h"

inline void extract_bytes(const uint8_t* data, size_t size, const char* ext, int max_px = 768) {
  const std::string path = "/tmp/quillet-fuzz-" + std::to_string(::getpid()) + ext;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    quillet::extract::extract(path, max_px);
  } catch (const std::exception&) {
  }
  ::unlink(path.c_str());
}
