// quillet-cli search: the Search page's search without the page. The page's
// search_search starts it; matches come as pushes as they are found, and the
// end as "results" (or "error"). Ctrl-C asks search_stop_search and the
// command reports what matched so far.

#include "app/commands.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli_commands.h"
#include "app/command_host.h"
#include "app/terminal.h"
#include "core/util/unicode.h"
#include "shell/app_session.h"

namespace quillet::app {

namespace fs = std::filesystem;

namespace {

void search_usage(std::ostream& out) {
  out << "usage: quillet-cli search DIR QUERY [--json]\n"
         "\n"
         "Finds the files in DIR whose content matches QUERY: by meaning through the\n"
         "embedding server or the model when one answers, by words otherwise. Files not\n"
         "read before are analysed first (nothing is renamed).\n"
         "Exit status: 0 when something matched, 1 when nothing did or the search\n"
         "failed, 2 for bad usage or a folder that is not there, 130 when interrupted.\n";
}

// The pushes of one search, gathered for the thread that waits.
class SearchRun : public PushedRun {
public:
  explicit SearchRun(ProgressBar& bar) : bar_(bar) {}

  // Runs on the session's side while the command waits. A "match" adds its rows at once, which is
  // why an interrupted search can still report what it had found; "results" and "error" set
  // finished_ and so end the wait.
  void on_push(const std::string& page, const std::string& event, const shell::Json& payload) {
    if (page != "search") {
      return;
    }
    if (event == "progress") {
      // Counted progress moves the bar, while progress without both numbers shows its text as a
      // status. Neither touches the gathered data, so no lock is taken and the waiting thread is
      // not woken.
      if (payload.contains("done") && payload.contains("total")) {
        bar_.set_total(payload.value("total", 0));
        bar_.update(payload.value("done", 0), 0);
      } else {
        bar_.status(text_of(payload, "text"));
      }
      return;
    }
    {
      // The block ends the lock before notify_all, so the woken thread does not run straight into
      // a held mutex.
      std::lock_guard lock(lock_);
      if (event == "match" && payload.contains("results")) {
        for (const auto& row : payload["results"]) {
          matches_.push_back(row);
        }
      } else if (event == "results") {
        final_ = payload;
        finished_ = true;
      } else if (event == "error") {
        error_ = text_of(payload, "message");
        finished_ = true;
      }
    }
    changed_.notify_all();
  }

  std::vector<Json> matches() {
    std::lock_guard lock(lock_);
    return matches_;
  }
  Json final_answer() {
    std::lock_guard lock(lock_);
    return final_;
  }
  std::optional<std::string> error() {
    std::lock_guard lock(lock_);
    return error_;
  }

private:
  ProgressBar& bar_;
  std::vector<Json> matches_;
  // Starts as an object, not null, so reading "mode" or "message" after a search that ended
  // without "results" works on an empty answer.
  Json final_ = Json::object();
  std::optional<std::string> error_;
};

} // namespace

int search_command(const std::vector<std::string>& args, bool assume_yes) {
  std::string folder_text;
  std::string query;
  bool json = false;
  try {
    const Args a(args, {}, {"--json", "--help", "-h"});
    if (a.has("--help") || a.has("-h")) {
      search_usage(std::cout);
      return EXIT_OK;
    }
    if (a.positional().size() != 2) {
      throw UsageError("give a folder and what to look for");
    }
    folder_text = a.positional()[0];
    // A query of blanks is trimmed to nothing and refused as bad usage before a session is
    // started.
    query = util::trim(a.positional()[1]);
    if (query.empty()) {
      throw UsageError("what should be looked for?");
    }
    json = a.has("--json");
  } catch (const UsageError& e) {
    std::cerr << "quillet-cli search: " << e.what() << "\n\n";
    search_usage(std::cerr);
    return EXIT_USAGE;
  }
  const std::string folder = absolute_folder(folder_text);
  std::error_code ec;
  // False both for a missing path and for a file; the exists check inside then picks the wording.
  // The error_code overloads keep an unreadable path from throwing.
  if (!fs::is_directory(folder, ec)) {
    std::cerr << "quillet-cli search: "
              << (fs::exists(folder, ec) ? "not a folder: " : "no such folder: ") << folder_text
              << "\n";
    return EXIT_USAGE;
  }

  InterruptGuard interrupts;
  ProgressBar bar; // outlives the session, whose worker draws it
  // The total is unknown at this point. It is set by the progress pushes, which carry their own
  // "total".
  bar.start(0);
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  auto run = std::make_shared<SearchRun>(bar);
  // Set before the search starts, so that early matches are not lost. The lambda shares ownership
  // of run, which keeps it alive for a push that is still returning.
  host.on_push([run](const std::string& page, const std::string& event,
                     const shell::Json& payload) { run->on_push(page, event, payload); });
  const Json started = session.call("search_search", Json::array({folder, query}));
  if (!flag_of(started, "ok")) {
    host.on_push(nullptr);
    std::cerr << "quillet-cli search: " << text_of(started, "message") << "\n";
    session.teardown();
    return EXIT_FAILED;
  }
  bool stop_sent = false;
  run->wait([&] {
    // The stop is requested once, and the wait then continues until the search reports its end, so
    // the last matches are included.
    if (interrupt_requested() && !stop_sent) {
      stop_sent = true;
      session.call("search_stop_search", Json::array());
      bar.clear();
      std::cerr << "Stopping the search\u2026\n";
    }
  });
  host.on_push(nullptr);
  bar.clear();
  const std::vector<Json> matches = run->matches();
  const Json answer = run->final_answer();
  const auto error = run->error();
  if (json) {
    Json j;
    j["folder"] = folder;
    j["query"] = query;
    j["mode"] = text_of(answer, "mode");
    // Means that the stop request was sent. A Ctrl-C that comes after the wait has ended leaves a
    // finished search and counts as no interruption.
    j["interrupted"] = stop_sent;
    j["results"] = matches;
    j["message"] = cli_words(error ? *error : text_of(answer, "message"));
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    // Matches are printed before an error is reported, so a search that fails halfway still shows
    // what it found.
    for (const auto& m : matches) {
      std::cout << text_of(m, "path") << "\n";
      const std::string snippet = util::trim(text_of(m, "snippet"));
      std::cout << "    " << text_of(m, "reason") << (snippet.empty() ? "" : ": " + snippet)
                << "\n";
    }
    if (error) {
      std::cerr << "quillet-cli search: the search failed: " << cli_words(*error) << "\n";
    } else if (matches.empty()) {
      std::cout << text_of(answer, "message") << "\n";
    } else {
      std::cout << "\n"
                << matches.size() << (matches.size() == 1 ? " match" : " matches") << "  \u00b7  "
                << text_of(answer, "mode") << "\n";
    }
  }
  session.teardown();
  if (stop_sent) {
    return EXIT_INTERRUPTED;
  }
  // The condition reads (error || matches.empty()), so a search that failed exits 1 even when it
  // had printed matches. An interrupted one has already returned 130 above.
  return error || matches.empty() ? EXIT_FAILED : EXIT_OK;
}

} // namespace quillet::app
