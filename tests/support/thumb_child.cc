// thumb_child thumb|preview PATH: makes the thumbnail or the preview of one
// file in a process of its own and prints two lines: "uri BYTES" or "none",
// then "peak_kb N". The thumbnail tests run it under a time and memory limit.

#include <iostream>
#include <string>

#include "shell/services/thumbnails.h"
#include "support/peak_memory.h"

int main(int argc, char** argv) {
  const std::string shape = argc == 3 ? argv[1] : "";
  if (shape != "thumb" && shape != "preview") {
    std::cerr << "usage: thumb_child thumb|preview PATH\n";
    return 2;
  }
  const auto uri = shape == "thumb" ? quillet::shell::thumb_data_uri(argv[2])
                                    : quillet::shell::preview_data_uri(argv[2]);
  if (uri) {
    std::cout << "uri " << uri->size() << std::endl;
  } else {
    std::cout << "none" << std::endl;
  }
  quillet::test_support::print_peak_memory();
  return 0;
}
