#pragma once
// A figure of this process from /proc/self/status, for the benchmarks that
// report memory.

#include <fstream>
#include <string>

namespace quillet::bench {

// The value of `key` ("VmRSS:", "VmHWM:", …) in KiB; 0 when it is missing.
inline long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string k;
  long v = 0;
  while (status >> k) {
    if (k == key) {
      status >> v;
      return v;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

inline long rss_kib() {
  return status_kib("VmRSS:");
}

} // namespace quillet::bench
