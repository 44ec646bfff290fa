// quillet-cli: a headless host of the same app session the window hosts,
// for scripting and testing. No GTK is linked.
//
//   quillet-cli call OP 'JSON-ARGS'   one call; prints the result as JSON
//   quillet-cli session [--running]   one call per line on standard input,
//                                     {"op": "...", "args": [...], "id": ...};
//                                     calls run concurrently and each answer
//                                     carries its id; pushed events and page
//                                     hooks come back as JSON lines as they
//                                     happen. --running also runs what the
//                                     window runs beside its pages: the
//                                     heartbeat and configuration poll (the
//                                     inbox), the watch service and the model
//                                     server supervision
//   quillet-cli inbox-add DIR...      asks the running app (or the next one to
//                                     start) to analyse DIR, as the file
//                                     manager's "Rename in Quillet" does
//   quillet-cli watch-add DIR...      adds DIR to the watched folders, as
//                                     "Watch in Quillet" does

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli_commands.h"
#include "app/cli_host.h"
#include "app/session_loop.h"
#include "core/config/app_dir.h"
#include "core/config/settings_store.h"
#include "core/config/version.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "shell/app_session.h"
#include "shell/services/config_poll.h"

namespace {

// The commands for people first; those for scripts and the file manager after.
void print_usage(std::ostream& out) {
  quillet::app::print_commands_usage(out);
  out << "       quillet-cli --help | --version\n"
         "\n"
         "Quillet names files by what is inside them. Each command takes --help; see\n"
         "also man quillet-cli.\n"
         "\n"
         "For scripts and the file manager:\n"
         "       quillet-cli inbox-add DIR...\n"
         "       quillet-cli watch-add DIR...\n"
         "       quillet-cli [--debug] [--yes] call OP [JSON-ARGS]\n"
         "       quillet-cli [--debug] [--yes] session [--running]\n"
         "call and session host the same page operations as the window\n"
         "(rename_bootstrap, settings_model_status, ...; ops lists them).\n"
         "--yes answers every confirmation with OK (without it, Cancel).\n"
         "session --running is the running app without its window: the heartbeat, the\n"
         "configuration poll and its inbox, the watch service and the model server.\n"
         "inbox-add asks the running Quillet (or the next one to start) to analyse each\n"
         "folder; watch-add adds each folder to the watched folders. Both are what the\n"
         "file manager's \"Rename in Quillet\" and \"Watch in Quillet\" actions run.\n";
}

// The folders named on the command line as absolute paths. Throws
// std::invalid_argument for anything that is not an existing folder.
std::vector<std::string> folder_arguments(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::error_code ec;
    fs::path p = fs::absolute(quillet::config::expand_home(a), ec).lexically_normal();
    std::string text = p.string();
    // "dir/" normalises to "dir/"; the app compares paths as written.
    while (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    }
    if (ec || !fs::is_directory(text, ec)) {
      throw std::invalid_argument("not a folder: " + a);
    }
    out.push_back(text);
  }
  return out;
}

int run_inbox_add(const std::vector<std::string>& args) {
  for (const auto& folder : folder_arguments(args)) {
    quillet::shell::append_inbox_request("rename", folder);
  }
  return 0;
}

int run_watch_add(const std::vector<std::string>& args) {
  const auto folders = folder_arguments(args);
  auto store = quillet::config::SettingsStore::load();
  const auto path = store->path();
  // The list is read again under the settings lock, so that an addition by
  // another process (or a save by the app) since this one started stays.
  store->update_and_save(
      [&](quillet::config::Settings& s) {
        s.watched_folders = quillet::config::Settings::load(path).watched_folders;
        for (const auto& f : folders) {
          if (std::find(s.watched_folders.begin(), s.watched_folders.end(), f) ==
              s.watched_folders.end()) {
            s.watched_folders.push_back(f);
          }
        }
      },
      {"watched_folders"});
  return 0;
}

int run_call(quillet::app::CliHost& host, const std::string& op, const std::string& args_text) {
  nlohmann::json args =
      args_text.empty() ? nlohmann::json::array() : quillet::util::parse_json_text(args_text);
  if (!args.is_array()) {
    args = nlohmann::json::array({args});
  }
  quillet::shell::AppSession session(host);
  quillet::app::tell_history_notice(session);
  host.emit(session.call(op, args));
  return 0;
}

// How a session runs: answering calls only, or as the running app.
enum class Services { None, Running };

int run_session(quillet::app::CliHost& host, Services services) {
  quillet::shell::AppSession session(host);
  quillet::app::tell_history_notice(session);
  if (services == Services::Running) {
    // As the window does once its page has loaded: the page's hooks
    // (a folder from the inbox among them) come out as "hook" lines.
    session.start_services();
    session.page_loaded();
    session.page_ready(); // no page to wait for
  }
  return quillet::app::serve_session(session, host, std::cin);
}

} // namespace

int main(int argc, char** argv) {
  bool debug = false;
  bool yes = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (rest.empty() && quillet::app::is_command(a)) {
      quillet::util::set_debug_logging(debug);
      // No app folder here: a command that keeps anything builds an
      // AppSession, which makes the folder private before it is used, and
      // one asked only for its usage must leave nothing behind.
      return quillet::app::run_command(a, {argv + i + 1, argv + argc}, yes, debug);
    }
    if (a == "--help" || a == "-h") {
      print_usage(std::cout);
      return 0;
    }
    if (a == "--version") {
      std::cout << "quillet " << quillet::config::APP_VERSION << "\n";
      return 0;
    }
    if (a == "--debug") {
      debug = true;
      continue;
    }
    if (a == "--yes" || a == "-y") {
      yes = true;
      continue;
    }
    rest.push_back(a);
  }
  quillet::util::set_debug_logging(debug);
  if (rest.empty()) {
    print_usage(std::cerr);
    return 2;
  }
  // Folders and files left readable by others by an older version are made
  // private before anything reads or writes there.
  quillet::config::secure_app_dir();
  quillet::app::CliHost host(std::cout, yes);
  try {
    if (rest[0] == "call" && (rest.size() == 2 || rest.size() == 3)) {
      return run_call(host, rest[1], rest.size() == 3 ? rest[2] : std::string());
    }
    if (rest[0] == "session" && rest.size() == 1) {
      return run_session(host, Services::None);
    }
    if (rest[0] == "session" && rest.size() == 2 && rest[1] == "--running") {
      return run_session(host, Services::Running);
    }
    if ((rest[0] == "inbox-add" || rest[0] == "watch-add") && rest.size() >= 2) {
      const std::vector<std::string> dirs(rest.begin() + 1, rest.end());
      return rest[0] == "inbox-add" ? run_inbox_add(dirs) : run_watch_add(dirs);
    }
  } catch (const std::exception& e) {
    std::cerr << "quillet-cli: " << e.what() << "\n";
    return 1;
  }
  static const char* const KNOWN[] = {"call", "session", "inbox-add", "watch-add"};
  if (std::find(std::begin(KNOWN), std::end(KNOWN), rest[0]) == std::end(KNOWN)) {
    std::cerr << "quillet-cli: unknown command \u201c" << rest[0] << "\u201d\n\n";
  }
  print_usage(std::cerr);
  return 2;
}
