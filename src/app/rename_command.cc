// quillet-cli rename: the window's Rename page without the page.
//
// Each folder of the run (with --recursive, each folder of the tree that
// holds a supported file, a folder before its subfolders) is analysed through
// the page's own rename_analyze; its review rows come as pushes, gathered by
// an AnalysisRun while this thread waits and draws the progress line. With
// --apply, the rows whose name changes (every row, when the files move) go to
// rename_apply, one batch per folder; the batches the run made are those
// newer than the latest one before it, joined into one apply so that one
// undo reverts the whole run, as it does for the window's apply. Ctrl-C stops the analysis after
// the file in flight and an apply between files, so what was renamed is undoable and nothing else
// changed.

#include "app/commands.h"

#include <algorithm>
#include <filesystem>
#include <fnmatch.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/cli_commands.h"
#include "app/command_host.h"
#include "app/terminal.h"
#include "core/config/settings.h"
#include "core/engine/engine.h"
#include "core/engine/run_options.h"
#include "core/journal/history.h"
#include "core/naming/profiles.h"
#include "core/util/cancel.h"
#include "core/util/unicode.h"
#include "shell/app_session.h"
#include "shell/bridges/rename_api.h"
#include "shell/page/text_helpers.h"

namespace quillet::app {

namespace fs = std::filesystem;

namespace {

// Keeps the value of each label and value pair, since checked_choice and with_saved_naming compare
// against the values and not the labels shown to a user.
std::vector<std::string> values_of(const shell::Choices& choices) {
  std::vector<std::string> out;
  for (const auto& [label, value] : choices) {
    out.push_back(value);
  }
  return out;
}

// One file of a rename run, from its review row to what became of it.
struct FileRow {
  std::string id; // the bridge's row id within its folder's run
  std::string path;
  std::string old_name;
  std::string new_name; // empty when the analysis failed
  bool ok = false;
  std::vector<std::string> review;
  std::string error; // headline — detail, for a failed analysis
  std::string error_raw;
  // row_from_card sets the first outcome: Proposed, Unchanged, Skipped or Failed. rename_command
  // may then turn Proposed into LeftOut, and after an apply turns a row into Renamed or
  // RenameFailed by its id. An Unchanged row can end as Renamed too, when a destination makes it
  // move under its old name.
  enum class Outcome {
    Proposed,
    Unchanged,
    Renamed,
    RenameFailed,
    Failed,
    Skipped,
    LeftOut, // named, but outside --only
  } outcome;
  std::string now_path;     // after a rename
  std::string rename_error; // when the rename failed
};

// These words are the "status" values of the --json output, so changing one changes what scripts
// read. The return after the switch serves a value outside the enum.
const char* outcome_name(FileRow::Outcome o) {
  switch (o) {
  case FileRow::Outcome::Proposed:
    return "proposed";
  case FileRow::Outcome::Unchanged:
    return "unchanged";
  case FileRow::Outcome::Renamed:
    return "renamed";
  case FileRow::Outcome::RenameFailed:
    return "rename_failed";
  case FileRow::Outcome::Failed:
    return "error";
  case FileRow::Outcome::Skipped:
    return "skipped";
  case FileRow::Outcome::LeftOut:
    return "left_out";
  }
  return "";
}

// Both branches must set outcome, which has no initial value. A row that is not ok keeps an empty
// new_name, so later steps test ok before they compare names.
FileRow row_from_card(const Json& row) {
  FileRow f;
  f.id = text_of(row, "id");
  f.path = text_of(row, "path");
  f.old_name = text_of(row, "oldName");
  f.ok = flag_of(row, "ok");
  if (f.ok) {
    f.new_name = text_of(row, "proposed");
    if (row.contains("review") && row["review"].is_array()) {
      for (const auto& r : row["review"]) {
        if (r.is_string()) {
          f.review.push_back(r.get<std::string>());
        }
      }
    }
    // A proposal equal to the old name counts as Unchanged and so does not add to the
    // "not_renamed" figure, which counts Proposed rows.
    f.outcome = f.new_name == f.old_name ? FileRow::Outcome::Unchanged : FileRow::Outcome::Proposed;
  } else {
    f.error = text_of(row, "errorHead");
    // The detail goes through cli_words before it is joined to the headline, giving "headline —
    // detail". With no detail the headline stands alone, without a trailing dash.
    const std::string detail = cli_words(text_of(row, "errorDetail"));
    if (!detail.empty()) {
      f.error += " \u2014 " + detail;
    }
    f.error_raw = text_of(row, "errorRaw");
    // An empty file is left alone, as the window leaves it: not a failure.
    f.outcome = flag_of(row, "skipped") ? FileRow::Outcome::Skipped : FileRow::Outcome::Failed;
  }
  return f;
}

// The pushes of one analysis run, gathered for the thread that waits.
class AnalysisRun : public PushedRun {
public:
  // `files_before` and `errors_before` count the earlier folders of the run.
  AnalysisRun(ProgressBar& bar, int files_before, int errors_before)
      : bar_(bar), files_before_(files_before), errors_before_(errors_before) {}

  // Called by the host for the pushes of the session, while the command's thread sits in wait.
  // Cards pile up in rows_, and "done" or "failed" sets finished_, which ends the wait. Pushes
  // meant for another page are dropped.
  void on_push(const std::string& page, const std::string& event, const shell::Json& payload) {
    if (page != "rename") {
      return;
    }
    std::unique_lock lock(lock_);
    if (event == "card" && payload.contains("row")) {
      rows_.push_back(payload["row"]);
    } else if (event == "progress") {
      const int i = payload.value("i", 0);
      const int errors = payload.value("errors", 0);
      // The lock is released before drawing, so a slow terminal does not hold up rows(), done() or
      // failed(). The counts in the push cover the current folder: with 5 files and 1 error before
      // it, i = 2 and errors = 0 draw as 7 and 1. Nothing the waiting thread needs has changed, so
      // it is not woken.
      lock.unlock();
      bar_.update(files_before_ + i, errors_before_ + errors);
      return;
    } else if (event == "done") {
      done_ = payload;
      finished_ = true;
    } else if (event == "failed") {
      failed_ = text_of(payload, "message");
      finished_ = true;
    }
    lock.unlock();
    changed_.notify_all();
  }

  // Returns a copy made under the lock, because a late push may still be appending while the
  // caller walks the rows.
  std::vector<Json> rows() {
    std::lock_guard lock(lock_);
    return rows_;
  }
  std::optional<Json> done() {
    std::lock_guard lock(lock_);
    return done_;
  }
  std::optional<std::string> failed() {
    std::lock_guard lock(lock_);
    return failed_;
  }

private:
  // Held by reference, so the bar has to outlive this object and the callback that shares it.
  ProgressBar& bar_;
  const int files_before_;
  const int errors_before_;
  std::vector<Json> rows_;
  std::optional<Json> done_;
  std::optional<std::string> failed_;
};

void rename_usage(std::ostream& out) {
  out << "usage: quillet-cli rename DIR [options]\n"
         "\n"
         "Analyses the supported files in DIR and shows the proposed names (a dry run);\n"
         "renames them only with --apply.\n"
         "\n"
         "Naming starts from the defaults saved in Settings (as the window's does);\n"
         "the options below change them for this run only.\n"
         "\n"
         "  --profile STYLE       naming style: smart (picked per file), descriptive,\n"
         "                        filing or product\n"
         "  --format F            kebab, snake, pascal_snake, spaces or camel\n"
         "  --date MODE           none, prefix or suffix\n"
         "  --date-from SOURCE    modified, created or content (the file's own date)\n"
         "  --language L          language of the names: en, de, fr, es, pt, it, nl\n"
         "  --instruction TEXT    an extra instruction for the model\n"
         "  --recursive           also the files in subfolders (a batch per folder, one undo)\n"
         "  --to DIR              move the renamed files into DIR\n"
         "  --organize BASE       move them into category folders under BASE\n"
         "  --only GLOB           rename only the files whose names match GLOB ('Scan*.pdf';\n"
         "                        with a '/', the path below DIR); the others are left out\n"
         "  --apply               rename (without it nothing changes on disk)\n"
         "  --json                print the result as JSON\n"
         "\n"
         "Empty files are skipped, and say so.\n"
         "Exit status: 0 when every file succeeded, 1 when any file (or, with --recursive,\n"
         "any folder) failed, 2 for bad usage or a folder that is not there, 130 when\n"
         "interrupted with Ctrl-C.\n";
}

// Printed when an analysis is refused with NO_SERVER. The fallback address is named only when it
// is more than blanks; the model in the ollama line comes from the same settings.
std::string server_advice(const config::Settings& s) {
  std::ostringstream out;
  out << "quillet-cli: no model server answers at " << s.base_url;
  if (!util::trim(s.fallback_base_url).empty()) {
    out << " (nor at the fallback " << s.fallback_base_url << ")";
  }
  out << ".\n"
         "Start one, then run the command again:\n"
         "  llama-server -m MODEL.gguf --mmproj MMPROJ.gguf --port 8080\n"
         "  ollama serve                  (with a vision model: ollama pull "
      << s.fallback_model
      << ")\n"
         "To try Quillet without a model, run the test server from a build tree:\n"
         "  build/test/tests/fake-llama-server --port 8080\n"
         "The endpoints are base_url and fallback_base_url in ~/.corvane/config.json.\n";
  return out.str();
}

struct RenameOptions {
  std::string folder;
  // Holds just the choices given on the command line. A key that is absent means "not chosen",
  // which is how with_saved_naming knows what it may fill in.
  Json run = Json::object(); // the page's run options
  bool recursive = false;
  // The empty string means the files stay in their folders. Any other value makes rename_command
  // send files whose name does not change as well, since they still have to move.
  std::string destination; // "", a folder, or "organize:BASE"
  bool apply = false;
  bool json = false;
  std::optional<std::string> only; // --only GLOB
};

// Throws UsageError for a wrong count of folders, conflicting options or blank values;
// rename_command turns that into the usage text and EXIT_USAGE. It runs before the session is
// created, so a mistyped command starts no workers.
RenameOptions parse_rename(const std::vector<std::string>& args) {
  const Args a(args,
               {"--profile", "--format", "--date", "--date-from", "--language", "--instruction",
                "--to", "--organize", "--only"},
               {"--recursive", "--apply", "--json", "--help", "-h"});
  if (a.positional().size() != 1) {
    throw UsageError(a.positional().empty() ? "which folder? (quillet-cli rename DIR)"
                                            : "one folder at a time");
  }
  RenameOptions o;
  o.folder = a.positional()[0];
  if (auto v = a.value("--profile")) {
    // The window's words, and the profiles' own names as before.
    std::vector<std::string> names = {"auto"};
    for (const auto& [name, profile] : naming::get_profiles()) {
      names.push_back(name);
    }
    // An empty answer means the word fits no profile. The accepted words are then built from the
    // same list of names, so the error message and the lookup stay in step when a profile is
    // added.
    std::string chosen = shell::profile_of_word(*v, names);
    if (chosen.empty()) {
      std::vector<std::string> words;
      for (const auto& n : names) {
        words.push_back(shell::profile_word(n));
      }
      checked_choice("--profile", *v, words); // throws: says which words it takes
    }
    o.run["default_profile"] = chosen;
  }
  if (auto v = a.value("--format")) {
    o.run["name_format"] = checked_choice("--format", *v, shell::name_format_values());
  }
  if (auto v = a.value("--date")) {
    o.run["date_mode"] = checked_choice("--date", *v, values_of(shell::DATE_MODE_CHOICES));
  }
  if (auto v = a.value("--date-from")) {
    o.run["date_source"] = checked_choice("--date-from", *v, values_of(shell::DATE_SOURCE_CHOICES));
  }
  if (auto v = a.value("--language")) {
    // Lower-cased before the check, so "DE" is taken as "de". The other choices are compared as
    // typed.
    o.run["language"] =
        checked_choice("--language", util::to_lower(*v), values_of(shell::LANGUAGE_CHOICES));
  }
  if (auto v = a.value("--instruction")) {
    o.run["instruction"] = *v;
  }
  const auto to = a.value("--to");
  const auto organize = a.value("--organize");
  if (to && organize) {
    throw UsageError("--to and --organize exclude each other");
  }
  if (to) {
    if (util::trim(*to).empty()) {
      throw UsageError("--to needs a folder");
    }
    // Made absolute here, so the bridge receives a path that does not depend on the working
    // directory.
    o.destination = absolute_folder(*to);
  }
  if (organize) {
    if (util::trim(*organize).empty()) {
      throw UsageError("--organize needs a base folder");
    }
    // The prefix is what tells the bridge to sort into category folders under the base; without it
    // the same path would be read as a plain destination.
    o.destination = std::string(shell::ORGANIZE_PREFIX) + absolute_folder(*organize);
  }
  if (auto v = a.value("--only")) {
    if (util::trim(*v).empty()) {
      throw UsageError("--only needs a pattern, such as 'Scan*.pdf'");
    }
    // The trimmed text serves just the blank check. The pattern itself is kept as typed, because a
    // space in it may be part of a file name.
    o.only = *v;
  }
  o.recursive = a.has("--recursive");
  o.apply = a.has("--apply");
  o.json = a.has("--json");
  return o;
}

// Fills the naming choices the command line left open from the saved naming
// defaults, as the window's Rename page starts from them. A saved value that
// is no longer a choice is left to the bridge's own default.
void with_saved_naming(Json& run, const config::Settings& saved) {
  const engine::RunOptions defaults = engine::RunOptions::saved_defaults(saved);
  std::vector<std::string> profiles = {engine::AUTO_PROFILE};
  for (const auto& [name, profile] : naming::get_profiles()) {
    profiles.push_back(name);
  }
  const std::tuple<const char*, std::string, std::vector<std::string>> fields[] = {
      {"default_profile", defaults.profile, profiles},
      {"name_format", defaults.name_format, shell::name_format_values()},
      {"date_mode", defaults.date_mode, values_of(shell::DATE_MODE_CHOICES)},
      {"date_source", defaults.date_source, values_of(shell::DATE_SOURCE_CHOICES)},
      {"language", defaults.language, values_of(shell::LANGUAGE_CHOICES)},
  };
  for (const auto& [key, value, allowed] : fields) {
    // A key already present came from the command line and wins. With --format camel and a saved
    // "kebab", name_format stays "camel"; without the option it becomes "kebab", provided that is
    // still an allowed value.
    if (!run.contains(key) && std::find(allowed.begin(), allowed.end(), value) != allowed.end()) {
      run[key] = value;
    }
  }
}

// The folders a run visits, in order: the folder itself, or with
// --recursive every folder of the tree that holds a supported file.
std::vector<std::string> folders_of(const std::string& folder, bool recursive) {
  if (!recursive) {
    return {folder};
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& file : engine::scan_folder(folder, "*", true).files) {
    const std::string parent = fs::path(file).parent_path().string();
    // insert reports whether the parent is new, so a folder holding 20 files is listed once and
    // analysed once.
    if (seen.insert(parent).second) {
      out.push_back(parent);
    }
  }
  // A parent's path is a prefix of its subfolders' paths and so compares less. Siblings can fall
  // between them: "/d/a", "/d/a-x", "/d/a/b" is the sorted order, because '-' comes before '/'.
  std::stable_sort(out.begin(), out.end()); // a folder before its subfolders
  return out;
}

// Uses the same pattern and recursion as folders_of, so the bar's total covers the files of the
// folders that will be visited.
int count_files(const std::string& folder, bool recursive) {
  return static_cast<int>(engine::scan_folder(folder, "*", recursive).files.size());
}

// Whether --only takes the file at `path` of a run over `folder`: its name
// matches the pattern, or with a "/" in the pattern its path below the folder.
bool taken_by_only(const std::string& pattern, const std::string& path, const std::string& folder) {
  const std::string subject = pattern.find('/') == std::string::npos
                                  ? fs::path(path).filename().string()
                                  : fs::path(path).lexically_relative(folder).string();
  return ::fnmatch(pattern.c_str(), subject.c_str(), FNM_PATHNAME) == 0;
}

void print_table(std::ostream& out, const std::vector<FileRow>& rows) {
  // The name column fits the widest old name, within 12 to 40 terminal columns: names of up to 8
  // columns give 12, one of 55 gives 40. display_width is used because the byte length of a UTF-8
  // name is not its width on screen.
  std::size_t width = 12;
  for (const auto& r : rows) {
    width = std::max(width, display_width(r.old_name));
  }
  width = std::min<std::size_t>(width, 40);
  for (const auto& r : rows) {
    switch (r.outcome) {
    case FileRow::Outcome::Failed:
      out << "\u2717 " << fit(r.old_name, width) << "    " << r.error << "\n";
      break;
    case FileRow::Outcome::Skipped:
      out << "- " << fit(r.old_name, width) << "    " << r.error << "\n";
      break;
    case FileRow::Outcome::Unchanged:
      out << "  " << fit(r.old_name, width) << "  = (keeps its name)\n";
      break;
    case FileRow::Outcome::LeftOut:
      out << "  " << fit(r.old_name, width) << "  \u2192 " << r.new_name
          << "  (left out by --only)\n";
      break;
    default:
      // The table is printed before the folder's apply, so the rows that arrive here are Proposed.
      // A leading "?" marks one that has something to review.
      out << (r.review.empty() ? "  " : "? ") << fit(r.old_name, width) << "  \u2192 " << r.new_name
          << "\n";
      for (const auto& reason : r.review) {
        // The indent of 2, the column width and 4 more puts each reason right under the new name,
        // which follows a two-column mark and a four-column arrow.
        out << "  " << std::string(width, ' ') << "    ? " << reason << "\n";
      }
    }
  }
}

// "error" is present in every row and null when there is none, while "error_raw", "now" and
// "rename_error" appear only where they apply. A reader of the JSON has to test for those three
// keys.
Json row_json(const FileRow& r) {
  Json j;
  j["path"] = r.path;
  j["old_name"] = r.old_name;
  j["new_name"] = r.new_name;
  j["status"] = outcome_name(r.outcome);
  j["review"] = r.review;
  j["error"] = r.error.empty() ? Json() : Json(r.error);
  if (!r.error_raw.empty()) {
    j["error_raw"] = r.error_raw;
  }
  if (r.outcome == FileRow::Outcome::Renamed) {
    j["now"] = r.now_path;
  }
  if (r.outcome == FileRow::Outcome::RenameFailed) {
    j["rename_error"] = r.rename_error;
  }
  return j;
}

} // namespace

int rename_command(const std::vector<std::string>& args, bool assume_yes) {
  // Looked for before parsing, so --help prints the usage and exits 0 even next to options that
  // parse_rename would refuse.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      rename_usage(std::cout);
      return EXIT_OK;
    }
  }
  RenameOptions opts;
  try {
    opts = parse_rename(args);
  } catch (const UsageError& e) {
    std::cerr << "quillet-cli rename: " << e.what() << "\n\n";
    rename_usage(std::cerr);
    return EXIT_USAGE;
  }
  const std::string folder = absolute_folder(opts.folder);
  std::error_code ec;
  // The error_code overloads return false instead of throwing when the path cannot be examined, so
  // such a path ends as a usage error with a message.
  if (!fs::exists(folder, ec)) {
    std::cerr << "quillet-cli rename: no such folder: " << opts.folder << "\n";
    return EXIT_USAGE;
  }
  if (!fs::is_directory(folder, ec)) {
    std::cerr << "quillet-cli rename: not a folder: " << opts.folder
              << " (give the folder that holds the file)\n";
    return EXIT_USAGE;
  }
  std::vector<std::string> folders;
  int total_files = 0;
  // Scanning can throw, for instance on a folder that cannot be read. Doing it before the session
  // and the bar exist means there is nothing to tear down on this return.
  try {
    folders = folders_of(folder, opts.recursive);
    total_files = count_files(folder, opts.recursive);
  } catch (const std::exception& e) {
    std::cerr << "quillet-cli rename: " << e.what() << "\n";
    return EXIT_FAILED;
  }

  InterruptGuard interrupts;
  ProgressBar bar; // outlives the session, whose workers draw it
  bar.start(total_files);
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  // Has to wait for the session, which owns the settings. From here on opts.run holds the full set
  // of naming options used for each folder.
  with_saved_naming(opts.run, *session.settings().snapshot());
  std::ostream& out = std::cout;

  std::vector<FileRow> all;
  std::vector<std::int64_t> batches;
  std::vector<std::string> notes; // skipped files, refusals of one folder
  Json failed_renames = Json::array();
  int renamed = 0;
  bool operation_failed = false;
  bool folder_failed = false; // a folder of a recursive run was not analysed
  bool interrupted = false;
  bool no_server = false;
  int files_before = 0;
  int errors_before = 0;

  for (const auto& dir : folders) {
    // Catches a Ctrl-C that came between two folders, before another analysis is started.
    if (interrupt_requested()) {
      interrupted = true;
      break;
    }
    // Shared with the push callback, which may still be returning from the
    // last push when the wait below ends.
    auto run_state = std::make_shared<AnalysisRun>(bar, files_before, errors_before);
    AnalysisRun& run = *run_state;
    // Installed before rename_analyze is called, because cards may arrive before that call
    // returns. The lambda holds its own share of run_state, so a push still running after this
    // pass of the loop has a live object to write to.
    host.on_push(
        [run_state](const std::string& page, const std::string& event, const shell::Json& payload) {
          run_state->on_push(page, event, payload);
        });
    const Json started = session.call("rename_analyze", Json::array({dir, opts.run}));
    if (!flag_of(started, "ok")) {
      host.on_push(nullptr);
      const std::string message = text_of(started, "message");
      const std::string reason = text_of(started, "reason");
      // No endpoint answers: the command explains it in a terminal's terms.
      if (reason == shell::refusal_reason::NO_SERVER) {
        // Left to the advice after the loop: the remaining folders would need the same server, so
        // trying them makes no sense.
        no_server = true;
        break;
      }
      const bool nothing_to_do = reason == shell::refusal_reason::NOTHING_TO_ANALYSE;
      // With a single folder there is nothing further to report, so the refusal ends the command.
      // An empty folder is no failure and exits 0; other refusals exit 1.
      if (!opts.recursive) {
        bar.clear();
        std::cerr << "quillet-cli rename: " << message << "\n";
        session.teardown();
        return nothing_to_do ? EXIT_OK : EXIT_FAILED;
      }
      // A folder left out for any other reason is work not done.
      notes.push_back(dir + ": " + message);
      // Stays set once a folder was refused for a reason other than having nothing to analyse, so
      // the run exits 1 even if the later folders succeed. The loop still goes on to them.
      folder_failed = folder_failed || !nothing_to_do;
      continue;
    }
    bool stop_sent = false;
    run.wait([&] {
      // stop_sent makes the stop request and its message happen once per folder, however often
      // wait calls this function. The wait goes on afterwards until the analysis itself reports
      // its end.
      if (interrupt_requested() && !stop_sent) {
        stop_sent = true;
        session.call("rename_stop_analyze", Json::array());
        bar.clear();
        std::cerr << "Stopping after the file in flight\u2026\n";
      }
    });
    host.on_push(nullptr);
    std::vector<FileRow> rows;
    for (const auto& card : run.rows()) {
      rows.push_back(row_from_card(card));
      FileRow& r = rows.back();
      // Marks just the proposals, so a failed, skipped or unchanged file outside the pattern keeps
      // its own outcome in the table and the counts.
      if (opts.only && r.outcome == FileRow::Outcome::Proposed &&
          !taken_by_only(*opts.only, r.path, folder)) {
        r.outcome = FileRow::Outcome::LeftOut;
      }
    }
    // Carries the totals to the next folder's AnalysisRun, so the bar continues instead of
    // starting again. Skipped files count as files but not as errors.
    files_before += static_cast<int>(rows.size());
    for (const auto& r : rows) {
      errors_before += r.outcome == FileRow::Outcome::Failed ? 1 : 0;
    }
    // The rows that arrived before the failure are still printed and counted, but the apply below
    // is passed over and the loop ends after this folder.
    if (auto failed = run.failed()) {
      bar.clear();
      std::cerr << "quillet-cli rename: the analysis of " << dir << " failed: " << *failed << "\n";
      operation_failed = true;
    }
    if (auto done = run.done()) {
      const std::string skipped = util::trim(text_of(*done, "skipped"));
      if (!skipped.empty()) {
        // "·  2 skipped (.mov)" without its leading separator.
        const auto at = skipped.find_first_not_of("\u00b7 ");
        // The leading separator and spaces are cut off, leaving "2 skipped (.mov)". Text made of
        // nothing else gives npos and is kept whole.
        notes.push_back(dir + ": " + skipped.substr(at == std::string::npos ? 0 : at));
      }
      interrupted = interrupted || flag_of(*done, "stopped");
    }
    interrupted = interrupted || interrupt_requested();
    bar.clear();
    if (!opts.json) {
      if (opts.recursive) {
        // For a run over "/d", the folder "/d/a/b" is headed "a/b/". The run's own folder would
        // come out as ".", so its full path is printed instead.
        const std::string relative = fs::relative(dir, folder).string();
        out << (relative == "." ? dir : relative) << "/\n";
      }
      print_table(out, rows);
    }

    // An interrupted or failed analysis has an incomplete set of rows, so nothing of that folder
    // is renamed. Folders applied earlier in the run stay renamed.
    if (opts.apply && !interrupted && !run.failed()) {
      Json request = Json::array();
      for (const auto& r : rows) {
        const bool moves = !opts.destination.empty();
        // The pattern is tested again because LeftOut is set on proposals alone. Without this, an
        // Unchanged file outside --only would be moved when a destination is given.
        const bool left_out = opts.only && !taken_by_only(*opts.only, r.path, folder);
        if (r.ok && !left_out && (r.new_name != r.old_name || moves)) {
          request.push_back({{"id", r.id}, {"name", r.new_name}});
        }
      }
      if (!request.empty()) {
        // Taken right before the apply as the mark that separates its batches from older ones. 0
        // stands for an empty history, so all batches found afterwards count as new.
        const std::int64_t before = session.history()->latest_batch_id().value_or(0);
        Json result;
        {
          // Ends the apply after the file in hand when Ctrl-C comes.
          util::CancelScope scope([] { return interrupt_requested(); });
          result =
              session.call("rename_apply", Json::array({request,
                                                        text_of(opts.run, "default_profile").empty()
                                                            ? "auto"
                                                            : text_of(opts.run, "default_profile"),
                                                        opts.destination}));
        }
        // Collected before the result is checked, so batches written by an apply that then
        // reported a failure are still joined and listed for undo.
        std::vector<std::int64_t> made;
        for (const auto& b : session.history()->list_batches(100)) {
          if (b.id > before) {
            made.push_back(b.id);
          }
        }
        std::sort(made.begin(), made.end());
        // The folders of one run are one apply, as the window's are: one
        // undo takes them all back.
        for (std::int64_t b : made) {
          // The oldest batch of the run is the one the others join. If the first folder made 7 and
          // 8 and the next one 9, then 7 is stored as it is, and 8 and 9 are joined to 7. The test
          // for empty keeps 7 from being joined to itself.
          if (!batches.empty()) {
            session.history()->join_apply(b, batches.front());
          }
          batches.push_back(b);
        }
        if (!flag_of(result, "ok")) {
          std::cerr << "quillet-cli rename: " << text_of(result, "message") << "\n";
          operation_failed = true;
        } else {
          renamed += result.value("renamed", 0);
          std::set<std::string> applied_ids;
          // result is not const, so a missing "applied" or "failed" becomes null here, and a loop
          // over null runs zero times.
          for (const auto& a : result["applied"]) {
            applied_ids.insert(text_of(a, "id"));
          }
          std::map<std::string, std::string> failed_by_id;
          for (const auto& f : result["failed"]) {
            failed_by_id[text_of(f, "id")] = text_of(f, "error");
            failed_renames.push_back(f);
          }
          for (auto& r : rows) {
            // Ids belong to one folder's run, so they are matched against this folder's rows
            // before these are added to the whole. An id found in both lists counts as renamed.
            if (applied_ids.count(r.id)) {
              r.outcome = FileRow::Outcome::Renamed;
              // Asks the history where the file is now, since a move or a name clash can make the
              // final path differ from the proposal. Without an answer the old path is kept.
              r.now_path = session.history()->current_path(r.path).value_or(r.path);
            } else if (auto it = failed_by_id.find(r.id); it != failed_by_id.end() && r.ok) {
              r.outcome = FileRow::Outcome::RenameFailed;
              r.rename_error = it->second;
            }
          }
          if (!opts.json && !result["failed"].empty()) {
            out << text_of(result, "failedHead") << ". " << text_of(result, "failedAdvice") << "\n";
            for (const auto& f : result["failed"]) {
              out << "  \u2717 " << text_of(f, "name") << ": " << text_of(f, "error") << "\n";
            }
          }
        }
      }
      // A Ctrl-C during the apply leaves a result that covers part of the request. It is noted
      // here, after that part has been recorded and counted.
      interrupted = interrupted || interrupt_requested();
    }
    all.insert(all.end(), rows.begin(), rows.end());
    // Comes after the rows were added to the whole, so the last, partly handled folder still shows
    // in the summary and the JSON.
    if (interrupted || operation_failed) {
      break;
    }
  }
  host.on_push(nullptr);
  bar.clear();

  if (no_server) {
    std::cerr << server_advice(*session.settings().snapshot());
    session.teardown();
    return EXIT_FAILED;
  }

  int analysed_ok = 0;
  int analysis_errors = 0;
  int skipped_files = 0;
  int to_review = 0;
  int rename_failures = 0;
  int to_rename = 0;
  int left_out = 0;
  // Counted once the applies are over: a row still Proposed was not renamed. In a dry run that is
  // each file with a new name, and after an apply it is what an interruption or failure left
  // behind.
  for (const auto& r : all) {
    left_out += r.outcome == FileRow::Outcome::LeftOut ? 1 : 0;
    analysed_ok += r.ok ? 1 : 0;
    analysis_errors += r.outcome == FileRow::Outcome::Failed ? 1 : 0;
    skipped_files += r.outcome == FileRow::Outcome::Skipped ? 1 : 0;
    to_review += r.review.empty() ? 0 : 1;
    rename_failures += r.outcome == FileRow::Outcome::RenameFailed ? 1 : 0;
    to_rename += r.outcome == FileRow::Outcome::Proposed ? 1 : 0;
  }

  if (opts.json) {
    Json j;
    j["folder"] = folder;
    j["dry_run"] = !opts.apply;
    j["destination"] = opts.destination;
    j["interrupted"] = interrupted;
    Json files = Json::array();
    for (const auto& r : all) {
      files.push_back(row_json(r));
    }
    j["files"] = files;
    j["summary"] = {{"files", all.size()},
                    {"analysed", analysed_ok},
                    {"errors", analysis_errors},
                    {"skipped", skipped_files},
                    {"to_review", to_review},
                    {"renamed", renamed},
                    {"rename_failed", rename_failures},
                    {"not_renamed", to_rename},
                    {"left_out", left_out}};
    j["batches"] = batches;
    j["notes"] = notes;
    // File names on disk need not be valid UTF-8, and dump would throw on such bytes by default.
    // The replace handler writes U+FFFD in their place.
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::string line = plural(static_cast<long>(all.size()), "file") + " analysed";
    if (analysis_errors > 0) {
      line += "  \u00b7  " + std::to_string(analysis_errors) + " failed";
    }
    if (to_review > 0) {
      line += "  \u00b7  " + std::to_string(to_review) + " to review (?)";
    }
    out << "\n" << line << "\n";
    if (left_out > 0) {
      out << plural(left_out, "file") << " left out by --only " << *opts.only << "\n";
    }
    for (const auto& n : notes) {
      out << n << "\n";
    }
    if (!opts.apply) {
      if (!interrupted) {
        out << "Dry run \u2014 nothing was renamed. Run again with --apply to rename"
            << (to_rename > 0 ? " (the analysis is reused)." : ".") << "\n";
      }
    } else if (renamed > 0) {
      out << "Renamed " << plural(renamed, "file") << ".";
      // The run's batches are one apply: one undo takes them all.
      out << (batches.empty() ? "\n" : "  Undo with: quillet-cli undo\n");
    } else if (!interrupted && !operation_failed) {
      out << "Nothing needed renaming.\n";
    }
  }
  if (interrupted) {
    // Goes to stderr, so with --json the standard output remains one JSON document.
    std::cerr << "Interrupted \u2014 "
              << (renamed > 0
                      ? plural(renamed, "file") + " renamed and undoable; nothing else was changed."
                      : std::string("nothing was renamed."))
              << "\n";
  }
  session.teardown();
  // Interruption outranks failure: a run stopped by Ctrl-C exits 130 even if some files had failed
  // by then.
  if (interrupted) {
    return EXIT_INTERRUPTED;
  }
  return operation_failed || folder_failed || analysis_errors > 0 || rename_failures > 0
             ? EXIT_FAILED
             : EXIT_OK;
}

} // namespace quillet::app
