/*
 * Answers the calls of the Search page and runs its searches on one worker thread. operations()
 * maps call names to methods and checks their arguments; search() starts the worker, run() hands
 * search::run its sources, and the events that come back leave as "progress", "match", "results"
 * or "error" pushes. Three atomic flags tie the threads together: running_ admits one search at a
 * time, stop_ ends the current one, and shutting_down_ refuses new ones and cancels model calls.
 * The remaining methods answer within the call itself, from the settings, the history, the host or
 * the file system.
 */
#include "shell/bridges/search_api.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <variant>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "core/engine/engine.h"
#include "core/extract/extensions.h"
#include "core/search/search.h"
#include "core/util/cancel.h"
#include "core/util/fs_ops.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/unicode.h"
#include "shell/bridges/bridge_args.h"
#include "shell/bridges/trash_file.h"
#include "shell/page/text_helpers.h"
#include "shell/page/tokens.h"
#include "shell/services/thumbnails.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("search");
}

constexpr std::size_t FOLDER_CHIPS = 8;

// String literals live as long as the program, so push_match can hand them on as plain pointers
// without copying.
const char* const REASON_EMBEDDING = "Close semantic match";
const char* const REASON_JUDGE = "The AI judged this relevant";
const char* const REASON_KEYWORD = "Name or text contains your words";

// Completes both leads hint_of can build, the partly read one and the first-search one, so it has
// to read well after either.
const char* const HINT_TAIL = "the AI looks inside each one, so the first search takes a little "
                              "longer. After that, searches here are much faster.";

// The error_code overload keeps a failed lookup from throwing: an empty, missing or unreadable
// path simply counts as no directory.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// A progress push that counts: "<doing> <done>/<total> <what>…", `what`
// holding "{files}", which is "file" or "files" as the total asks.
Json counted_progress(const std::string& doing, std::size_t done, std::size_t total,
                      std::string what) {
  const auto at = what.find("{files}");
  if (at != std::string::npos) {
    // 7 is the length of "{files}". With done 3 and total 12, "new {files} in this folder" ends up
    // as "Reading 3/12 new files in this folder…"; a total of 1 gives "new file".
    what.replace(at, 7, total == 1 ? "file" : "files");
  }
  Json p;
  p["text"] =
      doing + " " + std::to_string(done) + "/" + std::to_string(total) + " " + what + "\u2026";
  p["done"] = done;
  p["total"] = total;
  return p;
}

// The "message" key is left out when there is no text, so a bare {ok: false} is a quiet refusal,
// as when the user cancels the folder chooser in move_to.
Json message_answer(bool ok, const std::string& message = {}) {
  Json out;
  out["ok"] = ok;
  if (!message.empty()) {
    out["message"] = message;
  }
  return out;
}

// Folders past the cap are dropped from the end, so the order the history returns them in decides
// which ones show.
Json chips(const std::vector<std::string>& folders) {
  Json out = Json::array();
  for (std::size_t i = 0; i < folders.size() && i < FOLDER_CHIPS; ++i) {
    out.push_back({{"path", folders[i]}, {"name", util::last_component(folders[i])}});
  }
  return out;
}

// Size in bytes and modification time (seconds with fraction); zeros when
// the file cannot be examined.
std::pair<std::int64_t, double> size_and_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {0, 0.0};
  }
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9};
}

// Each run of white space becomes one blank, written only once a further character follows. That
// is why trailing white space vanishes; leading white space vanishes because the blank is not
// noted while the output is still empty.
std::u32string collapse_white_space(const std::u32string& text) {
  std::u32string out;
  bool pending_blank = false;
  for (char32_t cp : text) {
    if (util::is_white_space(cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) {
      out.push_back(U' ');
      pending_blank = false;
    }
    out.push_back(cp);
  }
  return out;
}

} // namespace

// Words are quoted in query order. Three words come out as contains “a”, “b” and “c”: the first
// takes no separator, the last takes " and ", those between take a comma. Testing for the first
// word before the last keeps a single word free of " and ".
std::string contains_reason(const std::string& query) {
  std::vector<std::string> words;
  for (const auto& word :
       util::split_white_space(util::to_code_points(util::sanitize_utf8(query)))) {
    words.push_back("\u201c" + util::from_code_points(word) + "\u201d");
  }
  std::string out = "contains ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == words.size() ? " and " : ", ") + words[i];
  }
  return out;
}

// Terms are tried in query order, so the window follows the first term that occurs at all, even if
// a later term stands earlier in the text. When no term occurs the position stays 0 and the
// snippet is the start of the text.
std::string search_snippet(const std::string& content, const std::string& query,
                           std::size_t width) {
  const std::u32string text = collapse_white_space(util::to_code_points(content));
  const std::u32string folded = util::to_code_points(util::case_fold(util::from_code_points(text)));
  std::size_t pos = 0;
  for (const auto& term : util::split_white_space(util::to_code_points(util::case_fold(query)))) {
    const std::size_t at = folded.find(term);
    if (at != std::u32string::npos) {
      pos = at;
      break;
    }
  }
  // Positions come from the folded text and cut the original one; folding
  // rarely changes a length, and a window a character off still reads well.
  const std::size_t lead = width / 3;
  // With the default width of 110 the lead is 36: a term at 100 starts the window at 64, and a
  // text of 300 characters gets "…" on both sides because 64 + 110 is below 300. A term at 20
  // would start below zero, so the window begins at 0 with no leading "…".
  const std::size_t start = pos > lead ? pos - lead : 0;
  std::string out = start > 0 ? "\u2026" : "";
  // Folding can lengthen a text, so a position found in the folded one may lie past the end of the
  // original, where substr would throw. The snippet is then only the leading "…".
  if (start < text.size()) {
    out += util::from_code_points(text.substr(start, width));
  }
  if (start + width < text.size()) {
    out += "\u2026";
  }
  return out;
}

std::string people_facet(const std::string& kind, const std::string& content) {
  if (kind != "image" || content.empty()) {
    return {};
  }
  // The attributes are what follows the first " | ", 3 being the length of that separator; content
  // without one is taken as attributes whole. "A beach | No people, daylight" therefore yields
  // "no_people", while a "people" further along the line yields "".
  const auto bar = content.find(" | ");
  const std::string attrs = bar == std::string::npos ? content : content.substr(bar + 3);
  const std::string head = util::take(util::to_lower(util::trim(attrs)), 40);
  auto starts = [&](const char* prefix) { return head.rfind(prefix, 0) == 0; };
  if (starts("no people") || starts("no_people")) {
    return "no_people";
  }
  return starts("people") ? "people" : std::string();
}

// 0.625 becomes 62.5 and rounds to 62, 0.375 becomes 37.5 and rounds to 38, and 1.3 is clamped and
// gives 100.
int score_percent(double similarity) {
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<int>(std::nearbyint(std::clamp(similarity, 0.0, 1.0) * 100.0));
}

SearchApi::SearchApi(BridgeContext context, PagePushFn push)
    : ctx_(std::move(context)), push_(std::move(push)) {}

SearchApi::~SearchApi() {
  shutdown();
}

// The handlers capture this, so they must not be called once the object is gone. The checking
// lambdas are captured by copy because they are locals that end with this call.
std::vector<std::pair<std::string, Operation>> SearchApi::operations() {
  using J = const nlohmann::json&;
  // Every argument is checked before the operation runs, so a refused call
  // changes nothing.
  auto path = [](J a, std::size_t n) {
    return checked_text(arg(a, n), "The path", MAX_PATH_CHARS);
  };
  auto folder = [](J a, std::size_t n) {
    return checked_text(arg(a, n), "The folder", MAX_PATH_CHARS);
  };
  auto name = [](J a, std::size_t n) {
    return checked_text(arg(a, n), "The search name", MAX_NAME_CHARS);
  };
  auto query = [](J a, std::size_t n) {
    return checked_text(arg(a, n), "The query", MAX_QUERY_CHARS);
  };
  return {
      {"bootstrap", [this](J) { return bootstrap(); }},
      {"choose_folder", [this, folder](J a) { return Json(choose_folder(folder(a, 0))); }},
      {"copy_path", [this, path](J a) { return copy_path(path(a, 0)); }},
      {"delete_search", [this, name](J a) { return delete_search(name(a, 0)); }},
      {"folder_hint", [this, folder](J a) { return folder_hint(folder(a, 0)); }},
      {"forget_folder", [this, folder](J a) { return forget_folder(folder(a, 0)); }},
      {"indexed_folders", [this](J) { return indexed_folders(); }},
      {"move_to", [this, path](J a) { return move_to(path(a, 0)); }},
      {"open_file", [this, path](J a) { return open_file(path(a, 0)); }},
      {"quick_look", [this, path](J a) { return quick_look(path(a, 0)); }},
      {"refresh_stale",
       [this](J a) {
         return refresh_stale(
             checked_text_list(arg(a, 0), "The paths", MAX_PATH_CHARS, MAX_ROW_ENTRIES));
       }},
      {"reveal", [this, path](J a) { return reveal(path(a, 0)); }},
      {"save_search",
       [this, name, folder, query](J a) {
         // C++ leaves the order in which function arguments are evaluated open. Taking the name
         // and folder into locals first fixes the order of the checks, so a call with several bad
         // arguments is refused for the same one each time.
         const std::string n = name(a, 0);
         const std::string f = folder(a, 1);
         return save_search(n, f, query(a, 2));
       }},
      {"saved_searches", [this](J) { return saved_searches(); }},
      {"search",
       [this, folder, query](J a) {
         const std::string f = folder(a, 0);
         return search(f, query(a, 1));
       }},
      {"stop_search", [this](J) { return stop_search(); }},
      {"thumb", [this, path](J a) { return thumb(path(a, 0)); }},
      {"trash", [this, path](J a) { return trash(path(a, 0)); }},
  };
}

// Gathers the page's first state in one answer. The hint scans the last folder, so this call takes
// as long as that scan; with no last folder the hint is the "none" state.
Json SearchApi::bootstrap() {
  const std::string folder = ctx_.settings->snapshot()->last_folder;
  Json out;
  out["folder"] = folder;
  out["hint"] = folder_hint(folder);
  out["folders"] = indexed_folders();
  out["saved"] = saved_searches();
  out["appName"] = APP_NAME;
  return out;
}

// An operating system error while scanning leaves the list empty and so ends in the "empty" state,
// whereas another exception gives "none" with no text.
Json SearchApi::folder_hint(const std::string& folder) {
  Json none;
  none["state"] = "none";
  none["text"] = "";
  none["total"] = 0;
  none["new"] = 0;
  if (folder.empty()) {
    return none;
  }
  std::vector<std::string> files;
  try {
    files = engine::scan_files(folder);
    // A copy, since the snapshot it is read from is a temporary that ends with this statement.
    const config::StringList never = ctx_.settings->snapshot()->never_analyse;
    // Files the user's never-analyse list matches are taken out before counting, so they appear
    // neither in the total nor among the new ones.
    std::erase_if(files, [&](const std::string& f) {
      return config::never_analyse_match(never, f).has_value();
    });
  } catch (const util::OsError&) {
    // A folder that is gone or cannot be listed holds nothing to read.
  } catch (const std::exception& e) {
    log()->debug("folder hint failed for {}: {}", folder, e.what());
    return none;
  }
  return hint_of(files, ctx_.history->indexed_paths());
}

// A file counts as read when its exact path string is in the index. Of 10 files with 7 indexed,
// fresh is 3 and read is 7, giving "Partly read — 7 of 10 files done. First search reads the other
// 3". Both folder_hint and push_end use it, so the page sees the same wording before and after a
// search.
Json SearchApi::hint_of(const std::vector<std::string>& files,
                        const std::set<std::string>& indexed) const {
  const auto fresh = static_cast<std::int64_t>(std::count_if(
      files.begin(), files.end(), [&](const std::string& f) { return indexed.count(f) == 0; }));
  const auto total = static_cast<std::int64_t>(files.size());
  Json out;
  if (total == 0) {
    out["state"] = "empty";
    out["text"] = "No files here the AI can read yet.";
    out["total"] = 0;
    out["new"] = 0;
    return out;
  }
  if (fresh == 0) {
    out["state"] = "ready";
    out["text"] = "Ready \u2014 the AI has already read this folder, so searches here are much "
                  "faster.";
    out["total"] = total;
    out["new"] = 0;
    return out;
  }
  const std::int64_t read = total - fresh;
  std::string lead;
  if (read > 0) {
    lead = "Partly read \u2014 " + std::to_string(read) + " of " + std::to_string(total) +
           " files done. First search reads the other " + std::to_string(fresh);
  } else {
    lead = "First search reads " + std::to_string(fresh) +
           (fresh == 1 ? " new file here" : " new files here");
  }
  out["state"] = "new";
  out["text"] = lead + " \u2014 " + HINT_TAIL;
  out["total"] = total;
  out["new"] = fresh;
  // Present only in the "new" state, where it may be 0.
  out["read"] = read;
  return out;
}

Json SearchApi::indexed_folders() {
  return chips(ctx_.history->indexed_folders());
}

// Answers with the chips as they stand after the removal, so the page can redraw them without a
// second call. Removing nothing is still ok.
Json SearchApi::forget_folder(const std::string& folder) {
  const std::int64_t removed = ctx_.history->forget_folder(folder);
  log()->info("forgot {} indexed file(s) of {}", removed, folder);
  Json out;
  out["ok"] = true;
  out["folders"] = indexed_folders();
  return out;
}

std::string SearchApi::choose_folder(const std::string& start) {
  return ctx_.host->pick_folder(start.empty() ? config::home_dir().string() : start).value_or("");
}

Json SearchApi::saved_searches() {
  Json out = Json::array();
  // Held for the whole loop, because the entries are read by reference out of the snapshot.
  const config::SettingsSnapshot s = ctx_.settings->snapshot();
  if (!s->saved_searches.is_array()) {
    return out;
  }
  for (const auto& entry : s->saved_searches) {
    if (!entry.is_object()) {
      continue;
    }
    const std::string name = text_member(entry, "name");
    const std::string folder = text_member(entry, "folder");
    const std::string query = text_member(entry, "query");
    // Such an entry is hidden, not deleted: a search whose folder is on an unplugged drive shows
    // up again once the folder is back.
    if (name.empty() || query.empty() || !is_directory(folder)) {
      continue;
    }
    out.push_back({{"name", name}, {"folder", folder}, {"query", query}});
  }
  return out;
}

Json SearchApi::save_search(const std::string& raw_name, const std::string& folder,
                            const std::string& raw_query) {
  // Trimmed here and in delete_search alike, so that blanks around a name cannot keep the two from
  // matching.
  const std::string name = util::trim(raw_name);
  const std::string query = util::trim(raw_query);
  if (name.empty()) {
    return message_answer(false, "Name this search first.");
  }
  if (folder.empty() || query.empty()) {
    return message_answer(false, "Run a search before saving it.");
  }
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        const config::RecordList entry = {{"name", name}, {"folder", folder}, {"query", query}};
        s.saved_searches = records_with(s.saved_searches, entry, RecordPlace::First);
      },
      {"saved_searches"});
  Json out;
  out["ok"] = true;
  out["saved"] = saved_searches();
  out["message"] = "Saved search \u201c" + name + "\u201d.";
  return out;
}

// Answers ok with the current list even if no saved search has this name.
Json SearchApi::delete_search(const std::string& name) {
  ctx_.settings->update_and_save(
      [&](config::Settings& s) {
        s.saved_searches = records_without(s.saved_searches, util::trim(name));
      },
      {"saved_searches"});
  Json out;
  out["ok"] = true;
  out["saved"] = saved_searches();
  return out;
}

Json SearchApi::search(const std::string& folder, const std::string& raw_query) {
  const std::string query = util::trim(raw_query);
  if (folder.empty()) {
    return message_answer(false, "Choose a folder to search first.");
  }
  if (query.empty()) {
    return message_answer(false, "Type what you're looking for first.");
  }
  // Held from the checks until the new thread is stored, so two calls cannot both find running_
  // false, and shutdown() cannot slip in between and miss the new worker.
  std::lock_guard lock(worker_lock_);
  if (shutting_down_) {
    return message_answer(false);
  }
  if (running_) {
    return message_answer(false, "A search is already running.");
  }
  // The previous worker has finished its work; this only reaps the thread.
  worker_.join();
  // Clears a stop left from the previous search, or one asked for while nothing ran; otherwise the
  // new search would end at once.
  stop_ = false;
  // Set before the thread starts, not inside it, so a call arriving right after this one is
  // already refused.
  running_ = true;
  worker_ = util::OwnedThread("search", [this, folder, query] {
    {
      // A closing app abandons the model reply in flight instead of waiting.
      util::CancelScope scope([this] { return shutting_down_.load(); });
      run(folder, query);
    }
    // Comes last, after the cancel scope has closed, so the next search() has only the end of the
    // thread to wait for. run() catches standard exceptions itself, so a search that failed with
    // one still gets here.
    running_ = false;
  });
  return message_answer(true);
}

// Only raises the flag, which search::run polls through the callback run() gives it. It takes no
// lock and does not wait, so the search may still push events after this answer.
Json SearchApi::stop_search() {
  stop_ = true;
  return message_answer(true);
}

void SearchApi::shutdown() {
  util::OwnedThread worker;
  {
    std::lock_guard lock(worker_lock_);
    shutting_down_ = true;
    stop_ = true;
    // Moved out so the join below happens without the lock: a search() call arriving meanwhile is
    // refused at once instead of blocking until the worker ends. The flags are set first, or that
    // join could last as long as the whole search.
    worker = std::move(worker_);
  }
  worker.join();
}

Json SearchApi::result_row(const journal::IndexedFile& file, const std::string& query,
                           const char* reason, std::optional<double> score) const {
  // Read from the disk now, not from the index, so a file that has gone since it was indexed gets
  // a row with size and time 0.
  const auto [size, mtime] = size_and_mtime(file.path);
  Json row;
  row["path"] = file.path;
  row["name"] = fs::path(file.path).filename().string();
  row["where"] = fs::path(file.path).parent_path().string();
  row["kind"] = file.kind;
  row["icon"] = doc_icon(extract::file_extension(file.path));
  row["snippet"] = search_snippet(file.content, query);
  row["reason"] = reason;
  row["size"] = size;
  row["mtime"] = mtime;
  row["people"] = people_facet(file.kind, file.content);
  // Rows found without a similarity carry no "score" key at all, which keeps them apart from a
  // score of 0.
  if (score) {
    row["score"] = score_percent(*score);
  }
  return row;
}

void SearchApi::run(const std::string& folder, const std::string& query) {
  try {
    // A server released while idle is woken, as a Rename wakes it: the
    // search is judged by the model, not by keywords for want of one.
    if (ctx_.pacing && ctx_.pacing->can_start()) {
      ctx_.pacing->ready_for_run();
    }
    search::Sources sources;
    sources.history = ctx_.history.get();
    // Its own try, so that a failing engine does not end the search: the failure is logged and
    // search::run goes on with no engine set.
    try {
      sources.engine = ctx_.engines->answering_engine();
    } catch (const std::exception& e) {
      log()->warn("backend error: {}", e.what());
    }
    sources.live = ctx_.settings->snapshot();
    sources.run = ctx_.run_options->get();
    sources.pacing = ctx_.pacing.get();
    // Lent by pointer, like the history and pacing. This object must outlive the run, which the
    // join in shutdown() ensures, and no lock is needed as only one worker runs at a time.
    sources.rows = &rows_;
    auto last_local_push = std::chrono::steady_clock::time_point{};
    search::run(
        {folder, query}, sources, [this] { return stop_.load(); },
        [&](search::Event event) {
          if (const auto* progress = std::get_if<search::Progress>(&event)) {
            if (progress->step == search::Progress::Step::ReadingLocal) {
              const auto now = std::chrono::steady_clock::now();
              // Local reads are reported at most once every 100 ms so that quick files do not
              // flood the page. Reports in between are dropped, not delayed, so the last count
              // shown can fall short of the total. The other steps are pushed each time.
              if (now - last_local_push < std::chrono::milliseconds(100)) {
                return;
              }
              last_local_push = now;
            }
            push_("progress", progress_push(*progress));
          } else if (const auto* found = std::get_if<search::Matches>(&event)) {
            push_match(*found, query);
          } else {
            push_end(std::get<search::End>(event));
          }
        });
  } catch (const std::exception& e) {
    log()->warn("semantic search failed: {}", e.what());
    push_("error", Json{{"message", std::string(e.what())}});
  }
}

Json SearchApi::progress_push(const search::Progress& progress) {
  using Step = search::Progress::Step;
  switch (progress.step) {
  case Step::Embedding:
    return counted_progress("Embedding", progress.done, progress.total,
                            "new {files} in this folder");
  case Step::ReadingNew:
    return counted_progress("Reading", progress.done, progress.total, "new {files} in this folder");
  case Step::ReadingLocal:
    return counted_progress("Reading", progress.done, progress.total,
                            "{files} the AI has not read yet");
  // Judging has no count to show, so it falls to the general text below, without "done" and
  // "total".
  case Step::Judging:
    break;
  }
  return Json{{"text", "Finding matches\u2026"}};
}

void SearchApi::push_match(const search::Matches& found, const std::string& query) {
  // Built once, outside the loop, because the rows point into it through c_str(); it has to live
  // until the last result_row has copied the text.
  const std::string every_word = contains_reason(query);
  Json rows = Json::array();
  for (const auto& m : found.matches) {
    const char* reason = REASON_KEYWORD;
    switch (m.reason) {
    case search::Reason::Embedding:
      reason = REASON_EMBEDDING;
      break;
    case search::Reason::Judge:
      reason = REASON_JUDGE;
      break;
    case search::Reason::EveryWord:
      reason = every_word.c_str();
      break;
    case search::Reason::Keyword:
      break;
    }
    rows.push_back(result_row(m.file, query, reason, m.score));
  }
  push_("match", Json{{"results", rows}});
}

// Ends a search in one of two shapes. One that found no files or stopped early sends an empty
// "results" list with a message; a finished one sends "streamed" and a count, since its rows have
// already gone out through push_match. The message stays empty when something was found.
void SearchApi::push_end(const search::End& end) {
  if (end.ending != search::End::Ending::Searched) {
    Json out;
    out["results"] = Json::array();
    out["mode"] = "";
    out["message"] = end.ending == search::End::Ending::NoFiles
                         ? "No supported files in that folder."
                         : "Stopped.";
    push_("results", out);
    return;
  }
  std::string message;
  if (end.count == 0) {
    if (end.stopped) {
      message = "Stopped.";
    } else if (end.unread.value_or(0) > 0) {
      // Never "no match" over files nobody could look into.
      message = "No matching files among those read \u2014 " + std::to_string(*end.unread) +
                (*end.unread == 1 ? " file" : " files") +
                " in that folder could not be read without the model server.";
    } else {
      message = "No matching files in that folder.";
    }
  }
  Json out;
  out["streamed"] = true;
  out["count"] = end.count;
  out["message"] = message;
  out["mode"] = end.mode;
  if (end.unread) {
    out["unread"] = *end.unread;
  }
  // The hint and chips as the index now stands: reading new files changes them.
  out["hint"] = hint_of(end.files, ctx_.history->indexed_paths());
  out["folders"] = indexed_folders();
  push_("results", out);
}

Json SearchApi::thumb(const std::string& path) {
  return thumb_answer(path, ctx_.settings->snapshot()->never_analyse);
}

// Answers ok even when the host reports an error, which goes only to the debug log; open_file does
// the same.
Json SearchApi::reveal(const std::string& path) {
  const std::string error = ctx_.host->reveal(path);
  if (!error.empty()) {
    log()->debug("reveal failed for {}: {}", path, error);
  }
  return message_answer(true);
}

Json SearchApi::open_file(const std::string& path) {
  const std::string error = ctx_.host->open_uri(file_uri(path));
  if (!error.empty()) {
    log()->debug("open failed for {}: {}", path, error);
  }
  return message_answer(true);
}

Json SearchApi::quick_look(const std::string& path) {
  // The shell:: prefix is needed: without it the name would find this member, not the free
  // function.
  return shell::quick_look(*ctx_.host, path, ctx_.settings->snapshot()->never_analyse);
}

Json SearchApi::copy_path(const std::string& path) {
  ctx_.host->copy_text(path);
  return message_answer(true, "Copied path: " + fs::path(path).filename().string());
}

Json SearchApi::move_to(const std::string& path) {
  const fs::path source(path);
  const std::string name = source.filename().string();
  const auto chosen = ctx_.host->pick_folder(source.parent_path().string());
  if (!chosen || chosen->empty()) {
    return message_answer(false);
  }
  const std::string target = (fs::path(*chosen) / name).string();
  // Picking the folder the file is already in is a quiet no-op; without this test the next check
  // would report the file as its own duplicate.
  if (target == path) {
    return message_answer(false);
  }
  const std::string exists = "\u201c" + name + "\u201d already exists in that folder.";
  std::error_code ec;
  // symlink_status looks at the link itself, so a broken symbolic link of that name also counts as
  // taken.
  if (fs::exists(fs::symlink_status(target, ec))) {
    return message_answer(false, exists);
  }
  try {
    // Never replaces a file that appeared there since the check above.
    util::rename_no_replace(source, target);
  } catch (const util::FileExistsError&) {
    return message_answer(false, exists);
  } catch (const std::exception& e) {
    return message_answer(false, e.what());
  }
  // Recorded only after the rename has succeeded, so a failed move leaves the history pointing at
  // the old path.
  ctx_.history->note_move(path, target);
  log()->info("moved {} to {}", path, target);
  Json out;
  out["ok"] = true;
  out["removeRow"] = true;
  out["message"] = "Moved " + name + " \u2192 " + *chosen;
  return out;
}

Json SearchApi::trash(const std::string& path) {
  return trash_file(*ctx_.host, path);
}

// Paths that still exist produce no entry, so an empty list means that nothing changed. For a
// missing one the history is asked: a different path gives "to", "name" and "where", while no
// path, or the same one again, gives "gone".
Json SearchApi::refresh_stale(const std::vector<std::string>& paths) {
  Json updates = Json::array();
  for (const auto& path : paths) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
      continue;
    }
    Json update;
    update["path"] = path;
    if (const auto now = ctx_.history->current_path(path); now && *now != path) {
      update["to"] = *now;
      update["name"] = fs::path(*now).filename().string();
      update["where"] = fs::path(*now).parent_path().string();
    } else {
      update["gone"] = true;
    }
    updates.push_back(update);
  }
  Json out;
  out["updates"] = updates;
  return out;
}

} // namespace quillet::shell
