// quillet-cli: the headless entry point.

#include <cstring>
#include <iostream>
#include <string>

#include "config/version.h"
#include "util/log.h"

namespace {

void print_usage(std::ostream& out) {
  out << "usage: quillet-cli [--debug] [--help] [--version]\n"
         "\n"
         "Quillet names files by what is inside them.\n"
         "  --help      show this help\n"
         "  --version   print the version\n"
         "  --debug     log at debug level\n";
}

} // namespace

int main(int argc, char** argv) {
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(std::cout);
      return 0;
    }
    if (arg == "--version") {
      std::cout << "quillet " << quillet::config::APP_VERSION << "\n";
      return 0;
    }
    if (arg == "--debug") {
      debug = true;
      continue;
    }
    print_usage(std::cerr);
    return 2;
  }
  quillet::util::set_debug_logging(debug);
  print_usage(std::cout);
  return 0;
}
