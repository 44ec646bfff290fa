/*
 * Turns the shared journal into JSON answers for the page and into export files. Each operation
 * reads its arguments through the checked readers, calls the journal, then reads the batches or
 * renames again, so the page gets the state after the change. An export collects records first,
 * renders them as CSV or JSON, and writes the file before the host reveals it. The bridge caches
 * nothing between calls, so another user of the same journal is seen at the next call.
 */
#include "shell/bridges/history_api.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "shell/bridges/bridge_args.h"
#include "shell/page/text_helpers.h"
#include "shell/page/tokens.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

// These cap the batches read, not the renames: one batch may hold many renames, and all the
// journal returns for it are sent or exported.
constexpr int PAGE_BATCHES = 50;
constexpr int EXPORT_BATCHES = 10000;

// The fraction of a second is dropped. localtime_r fills the caller's own tm, so calls on several
// threads do not share a buffer. A result that does not fit the 64 bytes comes back empty, because
// strftime then returns 0.
std::string local_time(double epoch_seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The value of one `KEY="value"` line of user-dirs.dirs, with "$HOME"
// expanded; empty when the line does not set a usable path.
std::string user_dir_value(const std::string& raw) {
  std::string v = raw;
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) {
    v.pop_back();
  }
  // The size test comes first: a lone quote would otherwise pass as both the opening and the
  // closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
    return {};
  }
  v = v.substr(1, v.size() - 2);
  std::string unescaped;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash gives way to the character after it; one at the very end has nothing to escape
    // and is kept.
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
    }
    unescaped += v[i];
  }
  const std::string home = config::home_dir().string();
  if (unescaped == "$HOME") {
    return home;
  }
  if (unescaped.rfind("$HOME/", 0) == 0) {
    // Skips the five characters of "$HOME" and keeps the slash, so "$HOME/Files" with home /home/u
    // gives /home/u/Files.
    return home + unescaped.substr(5);
  }
  if (!unescaped.empty() && unescaped[0] == '/') {
    return unescaped;
  }
  return {};
}

// Quotes inside a quoted field are doubled: the text a "b", c becomes "a ""b"", c". Text without
// special characters is returned unchanged.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    return text;
  }
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

Json batch_rows(journal::History& history, int limit) {
  Json rows = Json::array();
  for (const auto& b : history.list_batches(limit)) {
    Json row;
    row["id"] = b.id;
    row["when"] = local_minute(b.created_at);
    row["count"] = b.count;
    row["profile"] = b.profile;
    row["folder"] = b.folder;
    // Renames still standing: a batch of 12 with 3 undone has 9 active.
    row["active"] = b.count - b.undone;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json rename_rows(journal::History& history, std::int64_t batch_id) {
  Json rows = Json::array();
  for (const auto& r : history.batch_renames(batch_id)) {
    Json row;
    row["id"] = r.id;
    row["old"] = r.old_name;
    row["new"] = r.new_name;
    row["undone"] = r.undone;
    // The key is left out, not set to null, for a rename without tags.
    if (r.tags) {
      row["tags"] = *r.tags; // the file kept its name and got these tags
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

} // namespace

std::string local_minute(double epoch_seconds) {
  return local_time(epoch_seconds, "%Y-%m-%d %H:%M");
}

// A missing or unreadable user-dirs.dirs needs no special case: the loop reads no line and the
// default is returned. An unusable last assignment also clears an earlier good one, which leads to
// the default too.
fs::path download_dir() {
  const fs::path home = config::home_dir();
  std::ifstream in(home / ".config" / "user-dirs.dirs");
  std::string found;
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') {
      continue;
    }
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.compare(start, key.size(), key) == 0) {
      // The last assignment wins, as when the file is sourced by a shell.
      found = user_dir_value(line.substr(start + key.size()));
    }
  }
  return found.empty() ? home / "Downloads" : fs::path(found);
}

// The columns must stay in the header's order. The batch number and the undone word go in
// unquoted, since digits and True or False never need quoting.
std::string export_csv(const std::vector<ExportRecord>& records) {
  std::string out = "batch,when,folder,profile,old_name,new_name,undone\r\n";
  for (const auto& r : records) {
    out += std::to_string(r.batch) + "," + csv_field(r.when) + "," + csv_field(r.folder) + "," +
           csv_field(r.profile) + "," + csv_field(r.old_name) + "," + csv_field(r.new_name) + "," +
           (r.undone ? "True" : "False") + "\r\n";
  }
  return out;
}

std::string export_json(const std::vector<ExportRecord>& records) {
  Json list = Json::array();
  for (const auto& r : records) {
    Json item;
    item["batch"] = r.batch;
    item["when"] = r.when;
    item["folder"] = r.folder;
    item["profile"] = r.profile;
    item["old_name"] = r.old_name;
    item["new_name"] = r.new_name;
    item["undone"] = r.undone;
    list.push_back(std::move(item));
  }
  return util::dump_json(list);
}

HistoryApi::HistoryApi(BridgeContext context) : ctx_(std::move(context)) {}

// The lambdas capture this, so the returned operations must not outlive the bridge. Arguments are
// checked inside the lambda, before the method runs, so a refused argument leaves the journal
// untouched.
std::vector<std::pair<std::string, Operation>> HistoryApi::operations() {
  return {
      {"batches", [this](const nlohmann::json&) { return batches(); }},
      {"bootstrap", [this](const nlohmann::json&) { return bootstrap(); }},
      {"clear_all", [this](const nlohmann::json&) { return clear_all(); }},
      {"export",
       [this](const nlohmann::json& a) {
         // "json" in either case exports JSON; any other text exports CSV.
         return export_history(checked_text(arg(a, 0), "The export format", MAX_NAME_CHARS, "csv"));
       }},
      {"renames",
       [this](const nlohmann::json& a) { return renames(checked_id(arg(a, 0), "The batch id")); }},
      {"undo",
       [this](const nlohmann::json& a) { return undo(checked_id(arg(a, 0), "The batch id")); }},
      {"undo_one",
       [this](const nlohmann::json& a) {
         return undo_one(checked_id(arg(a, 0), "The rename id"),
                         checked_id(arg(a, 1), "The batch id"));
       }},
  };
}

Json HistoryApi::bootstrap() {
  Json out;
  out["appName"] = APP_NAME;
  out["batches"] = batches();
  return out;
}

Json HistoryApi::batches() {
  return batch_rows(*ctx_.history, PAGE_BATCHES);
}

Json HistoryApi::renames(std::int64_t batch_id) {
  Json out;
  out["batch"] = batch_id;
  out["renames"] = rename_rows(*ctx_.history, batch_id);
  return out;
}

// "ok" stays true when some files could not be restored; the problems are then told through title,
// message and detail. The batches are read after the undo, so their active counts already include
// it.
Json HistoryApi::undo(std::int64_t batch_id) {
  const journal::UndoOutcome outcome = ctx_.history->undo_batch(batch_id);
  Json out;
  out["ok"] = true;
  out["reverted"] = outcome.count;
  out["batches"] = batches();
  if (!outcome.problems.empty()) {
    auto [title, message, detail] = summarize_undo(outcome.count, outcome.problems);
    out["title"] = title;
    out["message"] = message;
    out["detail"] = detail;
  } else {
    out["message"] = "Restored " + std::to_string(outcome.count) + " name(s).";
  }
  return out;
}

// The undo goes by rename_id alone; batch_id only selects which batch's rows are sent back.
Json HistoryApi::undo_one(std::int64_t rename_id, std::int64_t batch_id) {
  auto [ok, problem] = ctx_.history->undo_rename(rename_id);
  Json out;
  out["ok"] = ok;
  out["batches"] = batches();
  out["renames"] = rename_rows(*ctx_.history, batch_id);
  out["message"] = ok ? std::string("Name restored.")
                      : "Couldn\u2019t restore: " + problem.value_or(std::string());
  return out;
}

Json HistoryApi::export_history(const std::string& format) {
  std::vector<ExportRecord> records;
  for (const auto& b : ctx_.history->list_batches(EXPORT_BATCHES)) {
    // Formatted once per batch, as its renames share the batch's time.
    const std::string when = local_minute(b.created_at);
    for (const auto& r : ctx_.history->batch_renames(b.id)) {
      records.push_back({b.id, when, b.folder, b.profile, r.old_name, r.new_name, r.undone});
    }
  }
  const std::string stamp = local_time(static_cast<double>(std::time(nullptr)), "%Y%m%d-%H%M%S");
  const bool json = util::to_lower(format) == "json";
  const std::string name = "quillet-history-" + stamp + (json ? ".json" : ".csv");
  const fs::path dir = download_dir();
  const fs::path file = dir / name;
  Json out;
  // Covers the folder check and the write, so either failure becomes an answer with "ok" false.
  // Errors from reading the journal above are outside it and reach the caller.
  try {
    std::error_code ec;
    // The download folder is the user's: a missing one is reported, never made.
    if (!fs::is_directory(dir, ec)) {
      throw util::OsError(ENOENT, file.string());
    }
    util::write_file_atomic(file, json ? export_json(records) : export_csv(records), 0644);
  } catch (const std::exception& e) {
    out["ok"] = false;
    out["message"] = std::string("Couldn\u2019t write the file: ") + e.what();
    return out;
  }
  // Comes after the write, so the host is only asked to show a file that was written.
  ctx_.host->reveal(file.string());
  out["ok"] = true;
  out["count"] = records.size();
  out["path"] = file.string();
  out["message"] = "Exported " + util::count_noun(records.size(), "rename") + " \u2192 " + name;
  return out;
}

Json HistoryApi::clear_all() {
  Json out;
  // One batch is enough to tell whether there is anything to erase; an empty journal is answered
  // without asking the user.
  if (ctx_.history->list_batches(1).empty()) {
    out["ok"] = false;
    out["batches"] = Json::array();
    return out;
  }
  const bool agreed = ctx_.host->confirm(
      "Clear all history?", "This erases the entire rename history.\n\nYour files are not "
                            "touched, but Undo will no longer be available for any past batch.");
  if (!agreed) {
    out["ok"] = false;
    // After a refusal the page still gets the current rows, so it can redraw without a second
    // call.
    out["batches"] = batches();
    return out;
  }
  ctx_.history->clear_all();
  out["ok"] = true;
  out["batches"] = Json::array();
  out["message"] = "History cleared.";
  return out;
}

} // namespace quillet::shell
