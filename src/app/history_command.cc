// quillet-cli history: the latest batches of renames, as a table or JSON.

#include "app/commands.h"

#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "app/cli_commands.h"
#include "app/command_host.h"
#include "app/terminal.h"
#include "core/journal/history.h"
#include "shell/app_session.h"
#include "shell/page/text_helpers.h"

namespace quillet::app {

namespace {

void history_usage(std::ostream& out) {
  out << "usage: quillet-cli history [--limit N] [--json]\n"
         "\n"
         "Lists the latest batches of renames, newest first (20 unless --limit), with\n"
         "their numbers for quillet-cli undo --batch N. --json adds each batch's renames.\n"
         "Exit status: 0 when the history was listed, 1 when it could not be read (a\n"
         "damaged history is kept aside and a new one started), 2 for bad usage.\n";
}

// Drops the fraction of the second and formats in the machine's time zone. The result is 16
// characters for a four-digit year, well within the buffer.
std::string local_time(double epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

} // namespace

// Arguments are settled before the session is built, so --help and bad usage return without
// opening the history. Once the session exists, both ways out call teardown first.
int history_command(const std::vector<std::string>& args, bool assume_yes) {
  int limit = 20;
  bool json = false;
  try {
    const Args a(args, {"--limit"}, {"--json", "--help", "-h"});
    if (a.has("--help") || a.has("-h")) {
      history_usage(std::cout);
      return EXIT_OK;
    }
    if (!a.positional().empty()) {
      throw UsageError("unexpected " + a.positional()[0]);
    }
    if (auto v = a.value("--limit")) {
      // Receives how many characters stoi consumed, since stoi accepts trailing text: "12x" gives
      // 12 with used 2 against a size of 3, and is refused. "abc" throws and leaves used 0 against
      // 3; "0" parses whole but fails the range test.
      std::size_t used = 0;
      try {
        limit = std::stoi(*v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != v->size() || limit <= 0) {
        throw UsageError("--limit takes a positive number, not " + *v);
      }
    }
    json = a.has("--json");
  } catch (const UsageError& e) {
    std::cerr << "quillet-cli history: " << e.what() << "\n\n";
    history_usage(std::cerr);
    return EXIT_USAGE;
  }
  // Declared before the session, which is given a reference to it, so that it is destroyed after
  // the session.
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  if (!session.history_notice().empty()) {
    // The renames to list are in the damaged file: an empty list would say
    // there were none.
    session.teardown();
    return EXIT_FAILED;
  }
  const auto batches = session.history()->list_batches(limit);
  // Tested before the empty case, so that with --json an empty history still prints an array, [],
  // and not a sentence.
  if (json) {
    Json list = Json::array();
    for (const auto& b : batches) {
      Json renames = Json::array();
      // One more read of the history per batch, made only for JSON; the table needs just the
      // counts.
      for (const auto& r : session.history()->batch_renames(b.id)) {
        renames.push_back(Json(r.to_json()));
      }
      list.push_back({{"id", b.id},
                      {"created_at", b.created_at},
                      {"folder", b.folder},
                      {"profile", b.profile},
                      {"count", b.count},
                      {"undone", b.undone},
                      {"renames", renames}});
    }
    std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else if (batches.empty()) {
    std::cout << "No renames yet.\n";
  } else {
    for (const auto& b : batches) {
      std::string state = plural(b.count, "file");
      if (b.undone > 0) {
        // With a count of 5, undone 2 adds ", 2 undone" and undone 5 adds ", undone"; at 0 nothing
        // is added.
        state += b.undone == b.count ? ", undone" : ", " + std::to_string(b.undone) + " undone";
      }
      // The folder comes last because it is printed at its full length, without fit, and would
      // push later columns out of line.
      std::cout << "#" << b.id << "  " << local_time(b.created_at) << "  " << fit(state, 18) << "  "
                << fit(b.profile.empty() ? "-" : shell::profile_word(b.profile), 15) << "  "
                << b.folder << "\n";
    }
  }
  session.teardown();
  return EXIT_OK;
}

} // namespace quillet::app
