#pragma once
// For the helper programs the hostile-input tests run: prints this process's
// own peak resident memory as "peak_kb N" (VmHWM, which unlike the parent's
// rusage does not count the memory the process had before exec).

#include <fstream>
#include <iostream>
#include <string>

namespace quillet::test_support {

inline void print_peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::cout << "peak_kb " << std::stol(line.substr(6)) << std::endl;
    }
  }
}

} // namespace quillet::test_support
