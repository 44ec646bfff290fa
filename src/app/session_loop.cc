#include "app/session_loop.h"

#include <string>

#include <nlohmann/json.hpp>

#include "shell/call_dispatcher.h"

namespace quillet::app {

namespace {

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
    shell::CallDispatcher::Options options;
    options.max_call_bytes = SESSION_LINE_MAX_BYTES;
    shell::CallDispatcher dispatcher(
        [&session](const std::string& op, const nlohmann::json& args) {
          return session.call(op, args);
        },
        options);
    const auto answer = [&host](shell::CallReply reply) {
      nlohmann::ordered_json out;
      if (reply.id) {
        out["id"] = *reply.id;
      }
      if (reply.error) {
        out["error"] = *reply.error;
      } else {
        out["result"] = std::move(reply.result);
      }
      host.emit(out);
    };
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
      // {"pick_file": PATH or null} answers the next file chooser, as the
      // person at a dialog would; it is no call and gets no answer.
      if (text.find("\"pick_file\"") != std::string::npos) {
        const nlohmann::json line_json = nlohmann::json::parse(text, nullptr, false);
        if (line_json.is_object() && line_json.size() == 1 && line_json.contains("pick_file")) {
          const auto& path = line_json["pick_file"];
          host.answer_file_pick(path.is_string()
                                    ? std::optional<std::string>(path.get<std::string>())
                                    : std::nullopt);
          continue;
        }
      }
      dispatcher.submit_text(text, answer);
    }
    // Input ended: every call still gets its answer.
    dispatcher.drain();
  }
  session.teardown();
  return 0;
}

} // namespace quillet::app
