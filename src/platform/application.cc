#include "platform/application.h"

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "core/config/app_dir.h"
#include "core/config/settings_store.h"
#include "core/config/version.h"
#include "core/util/log.h"
#include "core/util/owned_thread.h"
#include "platform/drop.h"
#include "platform/timing.h"
#include "platform/window.h"
#include "shell/app_session.h"
#include "shell/bridges/settings_api.h"
#include "shell/page/shell_document.h"

namespace quillet::platform {

namespace {

struct Running {
  Window* window;
};

void on_activate(GApplication*, gpointer data) {
  static_cast<Running*>(data)->window->present();
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  std::vector<std::string> paths;
  for (gint i = 0; i < count; ++i) {
    if (g_autofree gchar* path = g_file_get_path(files[i])) {
      paths.emplace_back(path);
    }
  }
  if (auto folder = folder_from(paths)) {
    running->window->open_folder(*folder);
  }
  running->window->present();
}

} // namespace

int run_application(const LaunchOptions& options) {
  lap("main() reached");
  // Connecting to the session bus (starting one, where none runs) takes a
  // while; it goes on while GTK starts, and the application's registration
  // below waits only for what is left of it.
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer) {
        // Only the connection's start was wanted: GLib keeps it for the process.
        g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
      },
      nullptr);
  gtk_init(nullptr, nullptr);
  lap("gtk_init done");

  // The self-test always runs a window of its own.
  g_autoptr(GtkApplication) app = gtk_application_new(
      config::APP_ID, options.selftest ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_HANDLES_OPEN);
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // No session bus: run alone, as a single window.
    util::logger("application")
        ->debug("running without a session bus: {}", error ? error->message : "");
  } else if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Another Quillet runs: hand it the folders (or just bring it forward).
    g_autoptr(GPtrArray) files = g_ptr_array_new_with_free_func(g_object_unref);
    for (const auto& p : options.open_paths) {
      g_ptr_array_add(files, g_file_new_for_commandline_arg(p.c_str()));
    }
    if (files->len == 0) {
      g_application_activate(G_APPLICATION(app));
    } else {
      g_application_open(G_APPLICATION(app), reinterpret_cast<GFile**>(files->pdata),
                         static_cast<gint>(files->len), "");
    }
    g_application_quit(G_APPLICATION(app));
    return 0;
  }

  lap("application registered");
  Window window({options.debug});
  // The page starts loading before the session is built, so the web process
  // starts up while the history is opened here. What the page sends is
  // handled only once the event loop runs, and by then the session is
  // attached. The settings and the theme are read first, for the first layout.
  std::shared_ptr<config::SettingsStore> settings = config::SettingsStore::load();
  window.set_theme(shell::SettingsApi::theme()["mode"].get<std::string>());
  try {
    window.create(settings->snapshot()->zoom_level);
  } catch (const shell::ShellDocumentError& e) {
    std::cerr << e.what() << "\n";
    window.finish_calls();
    return 1;
  }
  // A session that cannot start (its history can be neither opened nor
  // replaced) is reported, not an abort; its window is never shown.
  std::unique_ptr<shell::AppSession> started;
  try {
    shell::AppSession::Options session_options;
    session_options.settings = settings;
    started = std::make_unique<shell::AppSession>(window, session_options);
  } catch (const std::exception& e) {
    std::cerr << "quillet: " << e.what() << "\n";
    window.finish_calls();
    return 1;
  }
  shell::AppSession& session = *started;
  window.attach(&session);
  session.api().settings_api().set_theme_hook(
      [&window](const std::string& mode) { window.set_theme(mode); });
  if (!options.selftest || options.services) {
    // The model server, the watch service and the configuration poll start
    // once the page is up: they would only compete with its first paint,
    // and what they report then reaches the page.
    window.after_load([&session] { session.start_services_in_background(); });
  }
  lap("Window() constructed (engine/bridges wired)");
  window.show();
  window.set_application(app);
  Running running{&window};
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &running);
  g_signal_connect(app, "open", G_CALLBACK(on_open), &running);
  if (auto start = folder_from(options.open_paths)) {
    window.open_folder(*start);
  }
  lap("menu built; entering the event loop");

  std::optional<int> status;
  util::OwnedThread tester;
  if (options.selftest) {
    // Starts once the loop runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* start = static_cast<std::function<void()>*>(data);
          (*start)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([&] {
          tester = util::OwnedThread("selftest", [&] { status = options.selftest(window); });
        }),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  gtk_main();
  // The window is hidden already; page calls in flight give up, then the
  // session stops its work without waiting on a model reply.
  window.finish_calls();
  session.teardown();
  tester.join();
  g_signal_handlers_disconnect_by_data(app, &running);
  return options.selftest ? status.value_or(1) : 0;
}

} // namespace quillet::platform
