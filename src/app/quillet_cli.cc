// quillet-cli: a headless host of the same app session the window hosts,
// for scripting and testing. No GTK is linked.
//
//   quillet-cli call OP 'JSON-ARGS'   one call; prints the result as JSON
//   quillet-cli session               one call per line on standard input,
//                                     {"op": "...", "args": [...], "id": ...};
//                                     calls run concurrently and each answer
//                                     carries its id; pushed events come back
//                                     as JSON lines as they happen

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli_host.h"
#include "config/version.h"
#include "shell/app_session.h"
#include "util/log.h"
#include "util/worker_pool.h"

namespace {

// Page calls that may run at once in a session, as in the window.
constexpr int SESSION_WORKERS = 16;

void print_usage(std::ostream& out) {
  out << "usage: quillet-cli [--debug] [--yes] call OP [JSON-ARGS]\n"
         "       quillet-cli [--debug] [--yes] session\n"
         "       quillet-cli --help | --version\n"
         "\n"
         "Quillet names files by what is inside them. quillet-cli hosts the same page\n"
         "operations as the window (rename_bootstrap, settings_model_status, ...).\n"
         "--yes answers every confirmation with OK (without it, Cancel).\n";
}

int run_call(quillet::app::CliHost& host, const std::string& op, const std::string& args_text) {
  nlohmann::json args =
      args_text.empty() ? nlohmann::json::array() : nlohmann::json::parse(args_text);
  if (!args.is_array()) {
    args = nlohmann::json::array({args});
  }
  quillet::shell::AppSession session(host);
  host.emit(session.call(op, args));
  return 0;
}

int run_session(quillet::app::CliHost& host) {
  quillet::shell::AppSession session(host);
  {
    quillet::util::WorkerPool pool(SESSION_WORKERS, "bridge-call");
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) {
        continue;
      }
      pool.submit([&session, &host, text] {
        nlohmann::ordered_json out;
        nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
        if (request.is_object() && request.contains("id")) {
          out["id"] = request["id"];
        }
        try {
          if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
            throw std::invalid_argument("a call is {\"op\": NAME, \"args\": [...]}");
          }
          out["result"] = session.call(request["op"].get<std::string>(),
                                       request.value("args", nlohmann::json::array()));
        } catch (const std::exception& e) {
          out["error"] = e.what();
        }
        host.emit(out);
      });
    }
    // Input ended: every call still gets its answer.
    pool.drain();
  }
  session.teardown();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  bool debug = false;
  bool yes = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
  quillet::app::CliHost host(std::cout, yes);
  try {
    if (rest[0] == "call" && (rest.size() == 2 || rest.size() == 3)) {
      return run_call(host, rest[1], rest.size() == 3 ? rest[2] : std::string());
    }
    if (rest[0] == "session" && rest.size() == 1) {
      return run_session(host);
    }
  } catch (const std::exception& e) {
    std::cerr << "quillet-cli: " << e.what() << "\n";
    return 1;
  }
  print_usage(std::cerr);
  return 2;
}
