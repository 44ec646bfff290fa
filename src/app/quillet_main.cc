// quillet: the desktop application (one window hosting the shell document).

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "app/selftest.h"
#include "platform/timing.h"
#include "platform/window.h"
#include "shell/app_session.h"
#include "shell/shell_document.h"
#include "util/log.h"

namespace {

void usage() {
  std::cerr << "usage: quillet [--selftest [--folder DIR]] [--debug]\n";
}

} // namespace

int main(int argc, char** argv) {
  using quillet::platform::lap;
  lap("launcher entered");
  bool selftest = false;
  bool debug = false;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--selftest") {
      selftest = true;
    } else if (a == "--debug") {
      debug = true;
    } else if (a == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  quillet::util::set_debug_logging(debug);
  lap("main() reached");
  gtk_init(nullptr, nullptr);

  quillet::platform::Window window({debug});
  quillet::shell::AppSession session(window);
  window.attach(&session);
  lap("Window() constructed (engine/bridges wired)");
  try {
    window.create();
  } catch (const quillet::shell::ShellDocumentError& e) {
    std::cerr << e.what() << "\n";
    window.finish_calls();
    session.teardown();
    return 1;
  }
  lap("menu built; entering the event loop");
  if (!selftest || !folder.empty()) {
    session.start_services();
  }

  std::optional<int> status;
  std::thread tester;
  if (selftest) {
    // Starts once the loop runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* start = static_cast<std::function<void()>*>(data);
          (*start)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] {
          tester = std::thread([&] { status = quillet::app::run_selftest(window, folder); });
        }),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  gtk_main();
  // The window is hidden already; page calls in flight give up, then the
  // session stops its work without waiting on a model reply.
  window.finish_calls();
  session.teardown();
  if (tester.joinable()) {
    tester.join();
  }
  return selftest ? status.value_or(1) : 0;
}
