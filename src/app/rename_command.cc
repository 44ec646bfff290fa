#include "app/cli_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/sink.h>

#include "app/cli_host.h"
#include "core/config/app_dir.h"
#include "core/engine/connection_check.h"
#include "core/engine/engine.h"
#include "core/model/server_probe.h"
#include "core/naming/profiles.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "shell/app_session.h"
#include "shell/bridges/model_setup.h"
#include "shell/bridges/rename_api.h"
#include "shell/page/text_helpers.h"

namespace quillet::app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Set by SIGINT and SIGTERM; read by the waits and, through a cancel scope,
// between the files of an apply.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int) {
  g_interrupted = true;
}

// Catches Ctrl-C for the life of a command, so that work in flight can end
// cleanly instead of being cut off.
class InterruptGuard {
public:
  InterruptGuard() {
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  ~InterruptGuard() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The page's text when no endpoint answers; the command explains it in a
// terminal's terms instead.
constexpr const char* NOT_RUNNING_PREFIX = "The local AI model isn\u2019t running";
constexpr const char* NOT_RUNNING_PREFIX_ASCII = "The local AI model isn't running";

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A headless host for the commands: pushes go to the command, page hooks
// (status pill, watch indicator) have nobody to show them.
class CommandHost : public CliHost {
public:
  using PushFn = std::function<void(const std::string& page, const std::string& event,
                                    const shell::Json& payload)>;
  explicit CommandHost(bool assume_yes) : CliHost(std::cerr, assume_yes) {}

  void on_push(PushFn fn) {
    std::lock_guard lock(lock_);
    push_ = std::move(fn);
  }
  void push(const std::string& page, const std::string& event,
            const shell::Json& payload) override {
    PushFn fn;
    {
      std::lock_guard lock(lock_);
      fn = push_;
    }
    if (fn) {
      fn(page, event, payload);
    }
  }
  void page_hook(const std::string&, const shell::Json&) override {}

private:
  std::mutex lock_; // guards push_
  PushFn push_;
};

// Lifecycle lines (a batch applied, a server probed) and per-file warnings
// are for the window's log; a command reports every file in its own output,
// so it shows only errors unless --debug. Every logger writes through one
// shared sink, so its level is the floor for all of them.
void quiet_logging() {
  for (auto& sink : util::logger("webui.cli")->sinks()) {
    sink->set_level(spdlog::level::err);
  }
}

std::string text_of(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) {
    return {};
  }
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

bool flag_of(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

// Arguments of one command: options with values ("--x V" or "--x=V"),
// switches and positionals.
class Args {
public:
  Args(const std::vector<std::string>& args, const std::set<std::string>& valued,
       const std::set<std::string>& switches) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
        break;
      }
      if (a.size() < 2 || a[0] != '-') {
        positional_.push_back(a);
        continue;
      }
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (valued.count(name)) {
        if (eq != std::string::npos) {
          values_.emplace_back(name, a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          values_.emplace_back(name, args[++i]);
        } else {
          throw UsageError(name + " needs a value");
        }
      } else if (switches.count(a)) {
        switches_.insert(a);
      } else {
        throw UsageError("unknown option " + a);
      }
    }
  }
  bool has(const std::string& name) const { return switches_.count(name) > 0; }
  std::optional<std::string> value(const std::string& name) const {
    std::optional<std::string> last;
    for (const auto& [n, v] : values_) {
      if (n == name) {
        last = v;
      }
    }
    return last;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : values_) {
      if (n == name) {
        out.push_back(v);
      }
    }
    return out;
  }
  const std::vector<std::string>& positional() const { return positional_; }

private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::set<std::string> switches_;
  std::vector<std::string> positional_;
};

// One of `choices`' values, or a usage error that lists them.
std::string checked_choice(const std::string& option, const std::string& value,
                           const std::vector<std::string>& choices) {
  if (std::find(choices.begin(), choices.end(), value) != choices.end()) {
    return value;
  }
  std::string list;
  for (const auto& c : choices) {
    list += (list.empty() ? "" : ", ") + c;
  }
  throw UsageError(option + " must be one of " + list + " (not \u201c" + value + "\u201d)");
}

std::vector<std::string> values_of(const shell::Choices& choices) {
  std::vector<std::string> out;
  for (const auto& [label, value] : choices) {
    out.push_back(value);
  }
  return out;
}

std::size_t display_width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    n += (c & 0xC0) != 0x80 ? 1 : 0; // one column per code point is close enough for names
  }
  return n;
}

// `text` padded or cut (with an ellipsis) to `width` columns.
std::string fit(const std::string& text, std::size_t width) {
  const std::size_t w = display_width(text);
  if (w <= width) {
    return text + std::string(width - w, ' ');
  }
  std::string out;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (columns + 1 >= width) {
      break;
    }
    out += text.substr(i, len);
    ++columns;
    i += len;
  }
  return out + "\u2026" + std::string(width - columns - 1, ' ');
}

std::string plural(long n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string duration_text(double seconds) {
  const long s = std::lround(seconds);
  if (s < 60) {
    return std::to_string(std::max(1L, s)) + " s";
  }
  if (s < 3600) {
    return std::to_string((s + 30) / 60) + " min";
  }
  return std::to_string(s / 3600) + " h " + std::to_string((s % 3600 + 30) / 60) + " min";
}

// The progress line on standard error, drawn only on a terminal.
class ProgressBar {
public:
  ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1) {}

  void start(int total) {
    std::lock_guard lock(lock_);
    total_ = total;
    started_ = std::chrono::steady_clock::now();
  }
  // Starts counting again when the work changes size. Thread-safe.
  void set_total(int total) {
    std::lock_guard lock(lock_);
    if (total != total_) {
      total_ = total;
      started_ = std::chrono::steady_clock::now();
    }
  }
  // A line of text in place of the bar, for work without counts. Thread-safe.
  void status(const std::string& text) {
    if (!enabled_) {
      return;
    }
    std::lock_guard lock(lock_);
    std::cerr << "\r  " << text << "\033[K" << std::flush;
    drawn_ = true;
  }
  // Thread-safe.
  void update(int done, int errors) {
    if (!enabled_) {
      return;
    }
    std::lock_guard lock(lock_);
    constexpr int WIDTH = 24;
    const int filled = total_ > 0 ? std::min(WIDTH, done * WIDTH / total_) : 0;
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(WIDTH - filled), '.') + "]";
    std::string line = "  " + bar + "  " + std::to_string(done) + "/" + std::to_string(total_);
    if (errors > 0) {
      line += "  \u00b7  " + plural(errors, "error");
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (done > 0 && done < total_) {
      line += "  \u00b7  about " + duration_text(elapsed / done * (total_ - done)) + " left";
    }
    std::cerr << "\r" << line << "\033[K" << std::flush;
    drawn_ = true;
  }
  void clear() {
    std::lock_guard lock(lock_);
    if (enabled_ && drawn_) {
      std::cerr << "\r\033[K" << std::flush;
      drawn_ = false;
    }
  }

private:
  const bool enabled_;
  std::mutex lock_; // guards the members below and keeps lines whole
  int total_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_;
};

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
  enum class Outcome { Proposed, Unchanged, Renamed, RenameFailed, Failed, Skipped } outcome;
  std::string now_path;     // after a rename
  std::string rename_error; // when the rename failed
};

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
  }
  return "";
}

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
    f.outcome = f.new_name == f.old_name ? FileRow::Outcome::Unchanged : FileRow::Outcome::Proposed;
  } else {
    f.error = text_of(row, "errorHead");
    const std::string detail = text_of(row, "errorDetail");
    if (!detail.empty()) {
      f.error += " \u2014 " + detail;
    }
    f.error_raw = text_of(row, "errorRaw");
    // An empty file is left alone, as the window leaves it: not a failure.
    f.outcome = flag_of(row, "skipped") ? FileRow::Outcome::Skipped : FileRow::Outcome::Failed;
  }
  return f;
}

// What a command's waiting thread shares with the pushes of its run: the
// pushes set `finished_` under `lock_` and notify `changed_`.
class PushedRun {
public:
  // Waits for the end of the run, calling `tick` every tenth of a second.
  void wait(const std::function<void()>& tick) {
    std::unique_lock lock(lock_);
    while (!finished_) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      tick();
      lock.lock();
    }
  }

protected:
  std::mutex lock_; // guards finished_ and the members of the subclass
  std::condition_variable changed_;
  bool finished_ = false;
};

// The pushes of one analysis run, gathered for the thread that waits.
class AnalysisRun : public PushedRun {
public:
  // `files_before` and `errors_before` count the earlier folders of the run.
  AnalysisRun(ProgressBar& bar, int files_before, int errors_before)
      : bar_(bar), files_before_(files_before), errors_before_(errors_before) {}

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
         "  --profile NAME|auto   naming profile (auto: picked per file)\n"
         "  --format F            kebab, snake, pascal_snake, spaces or camel\n"
         "  --date MODE           none, prefix or suffix\n"
         "  --date-from SOURCE    modified, created or content (the file's own date)\n"
         "  --language L          language of the names: en, de, fr, es, pt, it, nl\n"
         "  --instruction TEXT    an extra instruction for the model\n"
         "  --recursive           also the files in subfolders (each folder is its own batch)\n"
         "  --to DIR              move the renamed files into DIR\n"
         "  --organize BASE       move them into category folders under BASE\n"
         "  --apply               rename (without it nothing changes on disk)\n"
         "  --json                print the result as JSON\n"
         "\n"
         "Empty files are skipped, and say so.\n"
         "Exit status: 0 when every file succeeded, 1 when any file (or, with --recursive,\n"
         "any folder) failed, 2 for bad usage or a folder that is not there, 130 when\n"
         "interrupted with Ctrl-C.\n";
}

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

// An absolute, normalised folder path from the user's text ("~" expanded,
// no trailing slash).
std::string absolute_folder(const std::string& text) {
  fs::path p = fs::absolute(config::expand_home(text)).lexically_normal();
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) {
    p = p.parent_path();
  }
  return p.string();
}

struct RenameOptions {
  std::string folder;
  Json run = Json::object(); // the page's run options
  bool recursive = false;
  std::string destination; // "", a folder, or "organize:BASE"
  bool apply = false;
  bool json = false;
};

RenameOptions parse_rename(const std::vector<std::string>& args) {
  const Args a(args,
               {"--profile", "--format", "--date", "--date-from", "--language", "--instruction",
                "--to", "--organize"},
               {"--recursive", "--apply", "--json", "--help", "-h"});
  if (a.positional().size() != 1) {
    throw UsageError(a.positional().empty() ? "which folder? (quillet-cli rename DIR)"
                                            : "one folder at a time");
  }
  RenameOptions o;
  o.folder = a.positional()[0];
  if (auto v = a.value("--profile")) {
    std::vector<std::string> names = {"auto"};
    for (const auto& [name, profile] : naming::get_profiles()) {
      names.push_back(name);
    }
    o.run["default_profile"] = checked_choice("--profile", *v, names);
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
    o.destination = absolute_folder(*to);
  }
  if (organize) {
    if (util::trim(*organize).empty()) {
      throw UsageError("--organize needs a base folder");
    }
    o.destination = std::string(shell::ORGANIZE_PREFIX) + absolute_folder(*organize);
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
  std::vector<std::string> profiles = {"auto"};
  for (const auto& [name, profile] : naming::get_profiles()) {
    profiles.push_back(name);
  }
  const std::tuple<const char*, std::string, std::vector<std::string>> fields[] = {
      {"default_profile", saved.default_profile, profiles},
      {"name_format", saved.name_format, shell::name_format_values()},
      {"date_mode", saved.date_mode, values_of(shell::DATE_MODE_CHOICES)},
      {"date_source", saved.date_source, values_of(shell::DATE_SOURCE_CHOICES)},
      {"language", saved.filename_language, values_of(shell::LANGUAGE_CHOICES)},
  };
  for (const auto& [key, value, allowed] : fields) {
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
    if (seen.insert(parent).second) {
      out.push_back(parent);
    }
  }
  std::stable_sort(out.begin(), out.end()); // a folder before its subfolders
  return out;
}

int count_files(const std::string& folder, bool recursive) {
  return static_cast<int>(engine::scan_folder(folder, "*", recursive).files.size());
}

void print_table(std::ostream& out, const std::vector<FileRow>& rows) {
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
    default:
      out << (r.review.empty() ? "  " : "? ") << fit(r.old_name, width) << "  \u2192 " << r.new_name
          << "\n";
      for (const auto& reason : r.review) {
        out << "  " << std::string(width, ' ') << "    ? " << reason << "\n";
      }
    }
  }
}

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

int rename_command(const std::vector<std::string>& args, bool assume_yes) {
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
    if (g_interrupted) {
      interrupted = true;
      break;
    }
    // Shared with the push callback, which may still be returning from the
    // last push when the wait below ends.
    auto run_state = std::make_shared<AnalysisRun>(bar, files_before, errors_before);
    AnalysisRun& run = *run_state;
    host.on_push(
        [run_state](const std::string& page, const std::string& event, const shell::Json& payload) {
          run_state->on_push(page, event, payload);
        });
    const Json started = session.call("rename_analyze", Json::array({dir, opts.run}));
    if (!flag_of(started, "ok")) {
      host.on_push(nullptr);
      const std::string message = text_of(started, "message");
      if (message.rfind(NOT_RUNNING_PREFIX, 0) == 0 ||
          message.rfind(NOT_RUNNING_PREFIX_ASCII, 0) == 0) {
        no_server = true;
        break;
      }
      const bool nothing_to_do = message.rfind("No supported files", 0) == 0;
      if (!opts.recursive) {
        bar.clear();
        std::cerr << "quillet-cli rename: " << message << "\n";
        session.teardown();
        return nothing_to_do ? EXIT_OK : EXIT_FAILED;
      }
      // A folder left out for any other reason is work not done.
      notes.push_back(dir + ": " + message);
      folder_failed = folder_failed || !nothing_to_do;
      continue;
    }
    bool stop_sent = false;
    run.wait([&] {
      if (g_interrupted && !stop_sent) {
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
    }
    files_before += static_cast<int>(rows.size());
    for (const auto& r : rows) {
      errors_before += r.outcome == FileRow::Outcome::Failed ? 1 : 0;
    }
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
        notes.push_back(dir + ": " + skipped.substr(at == std::string::npos ? 0 : at));
      }
      interrupted = interrupted || flag_of(*done, "stopped");
    }
    interrupted = interrupted || g_interrupted;
    bar.clear();
    if (!opts.json) {
      if (opts.recursive) {
        const std::string relative = fs::relative(dir, folder).string();
        out << (relative == "." ? dir : relative) << "/\n";
      }
      print_table(out, rows);
    }

    if (opts.apply && !interrupted && !run.failed()) {
      Json request = Json::array();
      for (const auto& r : rows) {
        const bool moves = !opts.destination.empty();
        if (r.ok && (r.new_name != r.old_name || moves)) {
          request.push_back({{"id", r.id}, {"name", r.new_name}});
        }
      }
      if (!request.empty()) {
        const std::int64_t before = session.history()->latest_batch_id().value_or(0);
        Json result;
        {
          // Ends the apply after the file in hand when Ctrl-C comes.
          util::CancelScope scope([] { return g_interrupted.load(); });
          result =
              session.call("rename_apply", Json::array({request,
                                                        text_of(opts.run, "default_profile").empty()
                                                            ? "auto"
                                                            : text_of(opts.run, "default_profile"),
                                                        opts.destination}));
        }
        for (const auto& b : session.history()->list_batches(100)) {
          if (b.id > before) {
            batches.push_back(b.id);
          }
        }
        if (!flag_of(result, "ok")) {
          std::cerr << "quillet-cli rename: " << text_of(result, "message") << "\n";
          operation_failed = true;
        } else {
          renamed += result.value("renamed", 0);
          std::set<std::string> applied_ids;
          for (const auto& a : result["applied"]) {
            applied_ids.insert(text_of(a, "id"));
          }
          std::map<std::string, std::string> failed_by_name;
          for (const auto& f : result["failed"]) {
            failed_by_name[text_of(f, "name")] = text_of(f, "error");
            failed_renames.push_back(f);
          }
          for (auto& r : rows) {
            if (applied_ids.count(r.id)) {
              r.outcome = FileRow::Outcome::Renamed;
              r.now_path = session.history()->current_path(r.path).value_or(r.path);
            } else if (auto it = failed_by_name.find(r.old_name);
                       it != failed_by_name.end() && r.ok) {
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
      interrupted = interrupted || g_interrupted;
    }
    all.insert(all.end(), rows.begin(), rows.end());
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
  for (const auto& r : all) {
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
                    {"not_renamed", to_rename}};
    j["batches"] = batches;
    j["notes"] = notes;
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
      if (batches.size() == 1) {
        out << "  Undo with: quillet-cli undo\n";
      } else if (!batches.empty()) {
        out << "  Undo with: quillet-cli undo";
        for (auto b : batches) {
          out << " --batch " << b;
        }
        out << "\n";
      } else {
        out << "\n";
      }
    } else if (!interrupted && !operation_failed) {
      out << "Nothing needed renaming.\n";
    }
  }
  if (interrupted) {
    std::cerr << "Interrupted \u2014 "
              << (renamed > 0
                      ? plural(renamed, "file") + " renamed and undoable; nothing else was changed."
                      : std::string("nothing was renamed."))
              << "\n";
  }
  session.teardown();
  if (interrupted) {
    return EXIT_INTERRUPTED;
  }
  return operation_failed || folder_failed || analysis_errors > 0 || rename_failures > 0
             ? EXIT_FAILED
             : EXIT_OK;
}

void undo_usage(std::ostream& out) {
  out << "usage: quillet-cli undo [--batch N]...\n"
         "\n"
         "Reverts the latest batch of renames that can still be undone, or the batches\n"
         "given with --batch (see quillet-cli history), newest first.\n"
         "Exit status: 0 when everything was reverted, 1 when nothing could be or some\n"
         "files were not where they were renamed to, 2 for bad usage.\n";
}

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
      long long n = -1;
      try {
        n = std::stoll(v, &used);
      } catch (const std::exception&) {
      }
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
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  int status = EXIT_OK;
  if (batches.empty()) {
    const Json result = session.call("rename_undo", Json::array());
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
    std::sort(batches.rbegin(), batches.rend());
    std::set<std::int64_t> known;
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
        std::cout << "Batch #" << batch << ": reverted " << outcome.count << " rename(s).\n";
        continue;
      }
      const auto [title, message, detail] = shell::summarize_undo(outcome.count, outcome.problems);
      std::cout << "Batch #" << batch << ": " << title << "\n" << message << "\n" << detail << "\n";
      status = EXIT_FAILED;
    }
  }
  session.teardown();
  return status;
}

void history_usage(std::ostream& out) {
  out << "usage: quillet-cli history [--limit N] [--json]\n"
         "\n"
         "Lists the latest batches of renames, newest first (20 unless --limit), with\n"
         "their numbers for quillet-cli undo --batch N. --json adds each batch's renames.\n"
         "Exit status: 0 when the history was listed, 1 when it could not be read (a\n"
         "damaged history is kept aside and a new one started), 2 for bad usage.\n";
}

std::string local_time(double epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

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
  if (json) {
    Json list = Json::array();
    for (const auto& b : batches) {
      Json renames = Json::array();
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
        state += b.undone == b.count ? ", undone" : ", " + std::to_string(b.undone) + " undone";
      }
      std::cout << "#" << b.id << "  " << local_time(b.created_at) << "  " << fit(state, 18) << "  "
                << fit(b.profile.empty() ? "-" : b.profile, 15) << "  " << b.folder << "\n";
    }
  }
  session.teardown();
  return EXIT_OK;
}

int ops_command(const std::vector<std::string>& args, bool assume_yes) {
  if (!args.empty()) {
    const bool help = args[0] == "--help" || args[0] == "-h";
    (help ? std::cout : std::cerr)
        << "usage: quillet-cli ops\n\n"
           "Lists the page operations that quillet-cli call OP and session can run.\n";
    return help ? EXIT_OK : EXIT_USAGE;
  }
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  for (const auto& name : session.api().names()) {
    std::cout << name << "\n";
  }
  session.teardown();
  return EXIT_OK;
}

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

  void on_push(const std::string& page, const std::string& event, const shell::Json& payload) {
    if (page != "search") {
      return;
    }
    if (event == "progress") {
      if (payload.contains("done") && payload.contains("total")) {
        bar_.set_total(payload.value("total", 0));
        bar_.update(payload.value("done", 0), 0);
      } else {
        bar_.status(text_of(payload, "text"));
      }
      return;
    }
    {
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
  Json final_ = Json::object();
  std::optional<std::string> error_;
};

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
  if (!fs::is_directory(folder, ec)) {
    std::cerr << "quillet-cli search: "
              << (fs::exists(folder, ec) ? "not a folder: " : "no such folder: ") << folder_text
              << "\n";
    return EXIT_USAGE;
  }

  InterruptGuard interrupts;
  ProgressBar bar; // outlives the session, whose worker draws it
  bar.start(0);
  CommandHost host(assume_yes);
  shell::AppSession session(host);
  tell_history_notice(session);
  auto run = std::make_shared<SearchRun>(bar);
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
    if (g_interrupted && !stop_sent) {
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
    j["interrupted"] = stop_sent;
    j["results"] = matches;
    j["message"] = error ? *error : text_of(answer, "message");
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    for (const auto& m : matches) {
      std::cout << text_of(m, "path") << "\n";
      const std::string snippet = util::trim(text_of(m, "snippet"));
      std::cout << "    " << text_of(m, "reason") << (snippet.empty() ? "" : ": " + snippet)
                << "\n";
    }
    if (error) {
      std::cerr << "quillet-cli search: the search failed: " << *error << "\n";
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
  return error || matches.empty() ? EXIT_FAILED : EXIT_OK;
}

void doctor_usage(std::ostream& out) {
  out << "usage: quillet-cli doctor [--json]\n"
         "\n"
         "Tests the connection to the model server a run would use (the one in Settings,\n"
         "else the fallback): that it answers, whether it takes the grammar and images,\n"
         "and one naming request on a small generated picture. Prints each step with its\n"
         "time, and what is wrong in words of its own.\n"
         "Exit status: 0 ready, 1 not ready, 2 for bad usage.\n";
}

int doctor_command(const std::vector<std::string>& args, bool) {
  bool json = false;
  try {
    const Args a(args, {}, {"--json", "--help", "-h"});
    if (a.has("--help") || a.has("-h")) {
      doctor_usage(std::cout);
      return EXIT_OK;
    }
    if (!a.positional().empty()) {
      throw UsageError("unexpected " + a.positional()[0]);
    }
    json = a.has("--json");
  } catch (const UsageError& e) {
    std::cerr << "quillet-cli doctor: " << e.what() << "\n\n";
    doctor_usage(std::cerr);
    return EXIT_USAGE;
  }
  const engine::ConnectionCheck check = shell::check_run_connection(config::Settings::load());
  if (json) {
    std::cout << shell::connection_check_json(check).dump(2) << "\n";
  } else {
    std::cout << "Model server " << check.base_url << ", model " << check.model << "\n";
    for (const auto& step : check.steps) {
      std::string name = step.name;
      name.resize(std::max<std::size_t>(name.size(), 20), ' ');
      std::cout << "  " << (step.ok ? "\u2713 " : "\u2717 ") << name << " "
                << std::lround(step.millis) << " ms  " << step.detail << "\n";
    }
    std::cout << (check.ready() ? "Ready." : "Not ready.") << "\n";
  }
  return check.ready() ? EXIT_OK : EXIT_FAILED;
}

using Command = int (*)(const std::vector<std::string>&, bool);

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"rename", rename_command}, {"undo", undo_command},     {"history", history_command},
      {"ops", ops_command},       {"search", search_command}, {"doctor", doctor_command},
  };
  return table;
}

} // namespace

void tell_history_notice(const shell::AppSession& session) {
  if (!session.history_notice().empty()) {
    std::cerr << "quillet-cli: " << session.history_notice() << "\n";
  }
}

bool is_command(const std::string& word) {
  return commands().count(word) > 0;
}

int run_command(const std::string& name, const std::vector<std::string>& args, bool assume_yes,
                bool debug) {
  if (!debug) {
    quiet_logging();
  }
  try {
    return commands().at(name)(args, assume_yes);
  } catch (const std::exception& e) {
    std::cerr << "quillet-cli " << name << ": " << e.what() << "\n";
    return EXIT_FAILED;
  }
}

void print_commands_usage(std::ostream& out) {
  out << "       quillet-cli rename DIR [--profile NAME|auto] [--format F] [--date MODE]\n"
         "                  [--date-from SOURCE] [--language L] [--instruction TEXT]\n"
         "                  [--recursive] [--to DIR | --organize BASE] [--apply] [--json]\n"
         "       quillet-cli undo [--batch N]...\n"
         "       quillet-cli search DIR QUERY [--json]\n"
         "       quillet-cli history [--limit N] [--json]\n"
         "       quillet-cli doctor [--json]\n"
         "       quillet-cli ops\n";
}

} // namespace quillet::app
