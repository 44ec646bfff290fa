// quillet-cli: a headless host of the same bridge the window hosts, for
// scripting and testing. No GTK is linked.
//
//   quillet-cli call OP 'JSON-ARGS'   one call; prints the result as JSON
//   quillet-cli session               one call per line on standard input,
//                                     {"op": "...", "args": [...], "id": ...};
//                                     results and pushed events come back as
//                                     JSON lines, in order

#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config/version.h"
#include "shell/bridge.h"
#include "util/log.h"

namespace {

void print_usage(std::ostream& out) {
  out << "usage: quillet-cli [--debug] call OP [JSON-ARGS]\n"
         "       quillet-cli [--debug] session\n"
         "       quillet-cli --help | --version\n"
         "\n"
         "Quillet names files by what is inside them. quillet-cli hosts the same page\n"
         "operations as the window (rename_bootstrap, settings_model_status, ...).\n";
}

std::mutex g_out_lock; // keeps result and push lines whole

void emit(const nlohmann::ordered_json& line) {
  std::lock_guard lock(g_out_lock);
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

} // namespace

int main(int argc, char** argv) {
  bool debug = false;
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
    rest.push_back(a);
  }
  quillet::util::set_debug_logging(debug);
  if (rest.empty()) {
    print_usage(std::cerr);
    return 2;
  }
  using quillet::shell::AppApi;
  AppApi::Options options;
  options.push = [](const std::string& page, const std::string& event,
                    const quillet::shell::Json& payload) {
    nlohmann::ordered_json line;
    line["push"] = {{"page", page}, {"event", event}, {"payload", payload}};
    emit(line);
  };
  try {
    if (rest[0] == "call" && (rest.size() == 2 || rest.size() == 3)) {
      nlohmann::json args =
          rest.size() == 3 ? nlohmann::json::parse(rest[2]) : nlohmann::json::array();
      if (!args.is_array()) {
        args = nlohmann::json::array({args});
      }
      AppApi api(options);
      emit(api.call(rest[1], args));
      return 0;
    }
    if (rest[0] == "session" && rest.size() == 1) {
      AppApi api(options);
      std::string text;
      while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) {
          continue;
        }
        nlohmann::ordered_json out;
        nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
        if (request.is_object() && request.contains("id")) {
          out["id"] = request["id"];
        }
        try {
          if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
            throw std::invalid_argument("a call is {\"op\": NAME, \"args\": [...]}");
          }
          out["result"] = api.call(request["op"].get<std::string>(),
                                   request.value("args", nlohmann::json::array()));
        } catch (const std::exception& e) {
          out["error"] = e.what();
        }
        emit(out);
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "quillet-cli: " << e.what() << "\n";
    return 1;
  }
  print_usage(std::cerr);
  return 2;
}
