#pragma once
// Writes the fuzzer's bytes to a temporary file with the given extension and
// reads it; errors are expected, crashes, hangs and leaks are what is looked
// for.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "core/extract/extract.h"

// Calls read(path) on a temporary file holding the bytes, then removes it.
template <typename Read>
void with_fuzz_file(const uint8_t* data, size_t size, const char* ext, Read read) {
  const std::string path = "/tmp/quillet-fuzz-" + std::to_string(::getpid()) + ext;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    read(path);
  } catch (const std::exception&) {
  }
  ::unlink(path.c_str());
}

inline void extract_bytes(const uint8_t* data, size_t size, const char* ext, int max_px = 768) {
  with_fuzz_file(data, size, ext,
                 [max_px](const std::string& path) { quillet::extract::extract(path, max_px); });
}
