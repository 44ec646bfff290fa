// quillet-cli undo: the latest apply through the page's own undo, or the
// batches named, each reverted by History directly.

#include "app/commands.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "app/cli_commands.h"
#include "app/command_host.h"
#include "app/terminal.h"
#include "core/journal/history.h"
#include "core/util/unicode.h"
#include "shell/app_session.h"
#include "shell/page/text_helpers.h"

namespace quillet::app {

namespace {

// The stream is a parameter because --help prints to standard output while bad usage prints to
// standard error.
void undo_usage(std::ostream& out) {
  out << "usage: quillet-cli undo [--batch N]...\n"
         "\n"
         "Reverts the latest apply that can still be undone (all the folders of a\n"
         "rename --recursive run), or the batches given with --batch (see\n"
         "quillet-cli history), newest first.\n"
         "Exit status: 0 when everything was reverted, 1 when nothing could be or some\n"
         "files were not where they were renamed to, 2 for bad usage.\n";
}

} // namespace

// Checks all arguments before a session exists, so one bad batch number means that nothing is
// reverted. After that, a batch that fails does not stop the ones behind it, and status only ever
// moves from EXIT_OK to EXIT_FAILED.
int undo_command(const std::vector<std::string>& args, bool assume_yes) {
  std::vector<std::int64_t> batches;
  try {
    const Args a(args, {"--batch"}, {"--help", "-h"});
    if (a.has("--help") || a.has("-h")) {
      undo_usage(std::cout);
      return EXIT_OK;
    }
    if (!a.positional().empty()) {
      throw UsageError("unexpected " + a.positional()[0]);
    }
    for (const auto& v : a.all("--batch")) {
      std::size_t used = 0;
      // Stays -1 when stoll throws, for no digits or a number out of range, so these cases meet
      // the same refusal as zero and negatives.
      long long n = -1;
      try {
        n = std::stoll(v, &used);
      } catch (const std::exception&) {
      }
      // Comparing `used` with the length refuses trailing text: "12x" parses as 12 but uses 2 of 3
      // characters.
      if (n <= 0 || used != v.size()) {
        throw UsageError("--batch takes a batch number (see quillet-cli history), not " + v);
      }
      batches.push_back(n);
    }
  } catch (const UsageError& e) {
    std::cerr << "quillet-cli undo: " << e.what() << "\n\n";
    undo_usage(std::cerr);
    return EXIT_USAGE;
  }
  // Declared before the session that is built on it, so it is destroyed after it.
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  int status = EXIT_OK;
  if (batches.empty()) {
    const Json result = session.call("rename_undo", Json::array());
    // A title marks a failed or partial undo. The "ok" flag is tested separately below, so a
    // failure without a title also sets the status.
    if (!text_of(result, "title").empty()) {
      std::cout << text_of(result, "title") << "\n";
      status = EXIT_FAILED;
    }
    std::cout << text_of(result, "message") << "\n";
    if (!text_of(result, "detail").empty()) {
      std::cout << text_of(result, "detail") << "\n";
    }
    if (!flag_of(result, "ok")) {
      status = EXIT_FAILED;
    }
  } else {
    // Sorting through reverse iterators gives descending order: 3, 9, 5 becomes 9, 5, 3. If batch
    // 3 renamed a to b and batch 5 renamed b to c, 5 has to go first so that b exists again for 3.
    // Repeated numbers are kept and tried again.
    std::sort(batches.rbegin(), batches.rend());
    std::set<std::int64_t> known;
    // The huge limit asks for practically all batches, so that an unknown number can be told from
    // a batch with nothing left to undo.
    for (const auto& b : session.history()->list_batches(1 << 30)) {
      known.insert(b.id);
    }
    for (auto batch : batches) {
      if (!known.count(batch)) {
        std::cout << "Batch #" << batch << ": there is no such batch.\n";
        status = EXIT_FAILED;
        continue;
      }
      const journal::UndoOutcome outcome = session.history()->undo_batch(batch);
      if (outcome.count == 0 && outcome.problems.empty()) {
        std::cout << "Batch #" << batch << ": nothing left to undo.\n";
        status = EXIT_FAILED;
        continue;
      }
      if (outcome.problems.empty()) {
        std::cout << "Batch #" << batch << ": reverted "
                  << util::count_noun(outcome.count, "rename") << ".\n";
        continue;
      }
      // Reached when there are problems, even if some files went back: four reverted and one
      // problem still ends in EXIT_FAILED.
      const auto [title, message, detail] = shell::summarize_undo(outcome.count, outcome.problems);
      std::cout << "Batch #" << batch << ": " << title << "\n" << message << "\n" << detail << "\n";
      status = EXIT_FAILED;
    }
  }
  session.teardown();
  return status;
}

} // namespace quillet::app
