#pragma once
// The desktop application: one GtkApplication per session hosting one
// window. A second `quillet DIR` hands DIR to the window already running.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

class Window;

struct LaunchOptions {
  bool debug = false;
  // Files and folders named on the command line; the folder among them is
  // analysed, or handed to the Quillet already running.
  std::vector<std::string> open_paths;
  // Set for the self-test: runs in a thread of its own once the event loop
  // runs; its result is the exit status (1 when it has none). The self-test
  // window is always a window of its own.
  std::function<std::optional<int>(Window&)> selftest;
  // With the self-test: start the model server, the watch service and the
  // configuration poll as a normal start does.
  bool services = false;
};

// Runs the application until its window closes; the exit status.
int run_application(const LaunchOptions& options);

} // namespace quillet::platform
