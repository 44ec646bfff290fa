#include "app/session_loop.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/util/worker_pool.h"

namespace quillet::app {

namespace {

// Page calls that may run at once in a session, as in the window.
constexpr int SESSION_WORKERS = 16;

} // namespace

int serve_session(shell::AppSession& session, CliHost& host, std::istream& in) {
  {
    util::WorkerPool pool(SESSION_WORKERS, "bridge-call");
    std::string text;
    while (std::getline(in, text)) {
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

} // namespace quillet::app
