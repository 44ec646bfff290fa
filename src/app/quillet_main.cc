// quillet: the desktop application (one window hosting the shell document).
// One instance per session: `quillet DIR` while Quillet runs hands DIR to the
// running window, which analyses it.

#include <iostream>
#include <string>
#include <vector>

#include "app/selftest.h"
#include "core/config/app_dir.h"
#include "core/config/version.h"
#include "core/util/log.h"
#include "platform/application.h"
#include "platform/timing.h"

namespace {

void usage() {
  std::cerr << "usage: quillet [--selftest [--folder DIR]] [--debug] [FOLDER...]\n"
               "       quillet --version\n";
}

} // namespace

int main(int argc, char** argv) {
  using quillet::platform::lap;
  lap("launcher entered");
  bool selftest = false;
  bool debug = false;
  std::string folder;
  std::vector<std::string> open_paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version") {
      std::cout << "quillet " << quillet::config::APP_VERSION << "\n";
      return 0;
    }
    if (a == "--selftest") {
      selftest = true;
    } else if (a == "--debug") {
      debug = true;
    } else if (a == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      open_paths.push_back(a);
    } else {
      usage();
      return 2;
    }
  }
  quillet::util::set_debug_logging(debug);
  // Folders and files left readable by others by an older version are made
  // private before anything reads or writes there.
  quillet::config::secure_app_dir();
  quillet::platform::LaunchOptions launch;
  launch.debug = debug;
  launch.open_paths = open_paths;
  if (selftest) {
    launch.selftest = [folder](quillet::platform::Window& window) {
      return quillet::app::run_selftest(window, folder);
    };
    launch.services = !folder.empty();
  }
  return quillet::platform::run_application(launch);
}
