// extract_child PATH MAX_PX: builds the payload of one file in a process of
// its own and prints two lines: "payload KIND BYTES" or "error TEXT", then
// "peak_kb N", its own peak resident memory (VmHWM, which unlike the
// parent's rusage does not count the memory it had before exec). The
// hostile-input tests run it under a time and memory limit.

#include <iostream>
#include <string>

#include "core/extract/extract.h"
#include "support/peak_memory.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: extract_child PATH MAX_PX\n";
    return 2;
  }
  try {
    quillet::extract::Payload payload = quillet::extract::extract(argv[1], std::stoi(argv[2]), 90);
    std::cout << "payload " << payload.kind << " " << payload.data.size() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
  }
  quillet::testing::print_peak_memory();
  return 0;
}
