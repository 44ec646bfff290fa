#include "app/session_loop.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/util/json_text.h"
#include "core/util/worker_pool.h"

namespace quillet::app {

namespace {

// Page calls that may run at once in a session, as in the window.
constexpr int SESSION_WORKERS = 16;

// A line holds one call; the largest real one lists a whole folder's rows.
constexpr std::size_t SESSION_LINE_MAX_BYTES = 64u << 20;

enum class Line { Read, TooLong, End };

// One line of `in` without its newline, kept to `max` bytes: a longer line is
// read to its end and reported as TooLong, so that the next line is whole.
Line read_line(std::istream& in, std::string& out, std::size_t max) {
  out.clear();
  std::streambuf* buf = in.rdbuf();
  bool too_long = false;
  bool any = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) {
        return Line::End;
      }
      break;
    }
    any = true;
    if (c == '\n') {
      break;
    }
    if (out.size() < max) {
      out.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  return too_long ? Line::TooLong : Line::Read;
}

} // namespace

int serve_session(shell::AppSession& session, CliHost& host, std::istream& in) {
  {
    util::WorkerPool pool(SESSION_WORKERS, "bridge-call");
    std::string text;
    for (Line line; (line = read_line(in, text, SESSION_LINE_MAX_BYTES)) != Line::End;) {
      if (line == Line::TooLong) {
        nlohmann::ordered_json out;
        out["error"] =
            "a call is at most " + std::to_string(SESSION_LINE_MAX_BYTES) + " bytes long";
        host.emit(out);
        continue;
      }
      if (text.find_first_not_of(" \t\r") == std::string::npos) {
        continue;
      }
      pool.submit([&session, &host, text] {
        nlohmann::ordered_json out;
        nlohmann::json request;
        try {
          // Nesting is bounded before anything walks the call: a line
          // nested 200,000 levels deep must be refused, not end the process.
          request = util::parse_json_text(text, util::JsonLimits{SESSION_LINE_MAX_BYTES});
        } catch (const util::JsonLimitError& e) {
          out["error"] = e.what();
          host.emit(out);
          return;
        } catch (const std::exception&) {
          // Not JSON: refused below like any other line that is not a call.
        }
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
