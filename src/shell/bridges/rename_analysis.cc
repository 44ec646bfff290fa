// The Rename bridge's analysis half: binding the engine, run options, the
// "analyze" worker, preview, regeneration and watched rows.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/config/app_dir.h"
#include "core/engine/file_run.h"
#include "core/server/run_policy.h"
#include "core/util/cancel.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "core/util/worker_pool.h"
#include "shell/bridges/bridge_args.h"
#include "shell/bridges/rename_api.h"

#include "shell/page/text_helpers.h"

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("rename");
}

// Both texts go to the page as they stand, as the message of a NO_SERVER refusal; they differ only
// in the action they tell the user to repeat.
const char* const NOT_RUNNING_ANALYZE = "The local AI model isn't running \u2014 check the AI "
                                        "engine status at the top right, then Analyze again.";
const char* const NOT_RUNNING_REGEN = "The local AI model isn't running \u2014 check the AI engine "
                                      "status at the top right, then try again.";

std::string file_name(const std::string& path) {
  return fs::path(path).filename().string();
}

// "  ·  {n} skipped ({extensions})", or "" when nothing was skipped.
std::string skipped_note_of(const engine::ScanResult& scan) {
  // Counts are summed over the extensions while the set sorts the names, so the order in
  // scan.skipped does not matter: ".zip" with 2 and ".tmp" with 1 give "3 skipped (.tmp, .zip)".
  int count = 0;
  std::set<std::string> exts;
  for (const auto& [ext, n] : scan.skipped) {
    count += n;
    exts.insert(ext);
  }
  if (count == 0) {
    return {};
  }
  std::string list;
  for (const auto& e : exts) {
    list += (list.empty() ? "" : ", ") + e;
  }
  return "  \u00b7  " + std::to_string(count) + " skipped (" + list + ")";
}

// The same sorted, comma-separated extensions as in skipped_note_of, without the count; empty when
// nothing was skipped. analyze calls it only after it has seen that scan.skipped has entries.
std::string skipped_list(const engine::ScanResult& scan) {
  std::set<std::string> exts;
  for (const auto& [ext, n] : scan.skipped) {
    exts.insert(ext);
  }
  std::string list;
  for (const auto& e : exts) {
    list += (list.empty() ? "" : ", ") + e;
  }
  return list;
}

} // namespace

// order_ and rows_ must hold the same ids, so they are emptied together. The table takes no lock
// itself: RenameApi holds table_lock_ around its calls.
void ProposalTable::clear() {
  order_.clear();
  rows_.clear();
}

// Takes the proposal by value, so the caller's own copy keeps the two texts that are dropped here.
void ProposalTable::put(const std::string& id, engine::RenameProposal proposal) {
  // The row on the page was made from the indexed text and the model's
  // reply; applying and regenerating never read them, and the indexed text
  // can be thousands of characters a file. Swapped out, not assigned: an
  // empty string assigned to a long one keeps its buffer.
  std::string().swap(proposal.index_content);
  std::string().swap(proposal.raw_output);
  auto [it, fresh] = rows_.insert_or_assign(id, std::move(proposal));
  // Only an id new to the table joins the order. A regenerated row therefore keeps its place, and
  // no id is listed twice, which rows() would return as two rows.
  if (fresh) {
    order_.push_back(id);
  }
}

// Returns a copy, so a caller can let go of table_lock_ and still use the proposal after the row
// is replaced or erased.
std::optional<engine::RenameProposal> ProposalTable::get(const std::string& id) const {
  auto it = rows_.find(id);
  if (it == rows_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool ProposalTable::contains(const std::string& id) const {
  return rows_.count(id) > 0;
}

void ProposalTable::erase(const std::string& id) {
  // An unknown id is ignored. When the map did hold the id, order_ holds it too, so the find below
  // cannot come back with end(), which would be undefined to erase.
  if (rows_.erase(id) > 0) {
    order_.erase(std::find(order_.begin(), order_.end(), id));
  }
}

// Copies the rows in the order they were first put. at() would throw for an id in order_ without a
// row, which is why put, erase and clear change both containers.
std::vector<std::pair<std::string, engine::RenameProposal>> ProposalTable::rows() const {
  std::vector<std::pair<std::string, engine::RenameProposal>> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    out.emplace_back(id, rows_.at(id));
  }
  return out;
}

Json RenameApi::refusal(const std::string& message) const {
  Json out;
  out["ok"] = false;
  out["message"] = message;
  return out;
}

// Builds on the plain refusal and adds a reason code, so the result is {ok: false, message,
// reason}.
Json RenameApi::refusal(const char* reason, const std::string& message) const {
  Json out = refusal(message);
  out["reason"] = reason;
  return out;
}

// "auto" comes first and is added by hand, followed by the names of the loaded profiles;
// analysis_request accepts a profile only from this list.
std::vector<std::string> RenameApi::profile_choices() const {
  std::vector<std::string> names = {"auto"};
  for (const auto& [name, profile] : profiles_) {
    names.push_back(name);
  }
  return names;
}

// Turns the page's loose JSON into checked options without changing any state. The choices become
// the current ones only later, in adopt_run_options, once a run or preview goes ahead.
AnalysisRequest RenameApi::analysis_request(const nlohmann::json& opts) const {
  const nlohmann::json& map = checked_map(opts, "The run options");
  AnalysisRequest checked;
  engine::RunOptions& run = checked.options;
  run.profile = checked_choice(member(map, "default_profile"), "The profile", profile_choices(),
                               engine::AUTO_PROFILE);
  run.name_format = checked_choice(member(map, "name_format"), "The name format",
                                   name_format_values(), "pascal_snake");
  run.date_mode = checked_choice(member(map, "date_mode"), "The date placement",
                                 choice_values(DATE_MODE_CHOICES), "none");
  run.date_source = checked_choice(member(map, "date_source"), "The date source",
                                   choice_values(DATE_SOURCE_CHOICES), "modified");
  // The page's naming choices call the language "filename_language", as the
  // saved settings do; "language" is the run option's own name.
  const nlohmann::json& language = member(map, "language").is_null()
                                       ? member(map, "filename_language")
                                       : member(map, "language");
  run.language = checked_choice(language, "The language", choice_values(LANGUAGE_CHOICES), "en");
  // The directive first, then the user's own words, two spaces apart.
  run.instruction = language_directive(run.language);
  const std::string own =
      util::trim(checked_text(member(map, "instruction"), "The instruction", MAX_QUERY_CHARS));
  // Blank words add nothing, and the separator is left out when the language has no directive, so
  // the instruction never starts with the two spaces.
  if (!own.empty()) {
    run.instruction += (run.instruction.empty() ? "" : "  ") + own;
  }
  checked.reuse = checked_bool(member(map, "reuse"), "The reuse switch", true);
  return checked;
}

// Publishes the choices for regenerate and the other bridges, and replaces the corrections for the
// work about to start. Both callers, start_worker and preview_one, hold threads_lock_ here, so the
// choices cannot change between a run's check and its start.
engine::SharedRunOptions RenameApi::adopt_run_options(const AnalysisRequest& opts) {
  auto run = std::make_shared<const engine::RunOptions>(opts.options);
  ctx_.run_options->set(run);
  auto corrections = std::make_shared<const naming::CorrectionStore>();
  // The new store is built before the lock is taken, so run_lock_ covers only the swap of the
  // pointer. Work still using the old store keeps it alive through its own shared_ptr.
  std::lock_guard lock(run_lock_);
  corrections_ = std::move(corrections);
  return run;
}

// Builds the store on first use, for a regeneration that comes before any run has set one. Callers
// must keep the returned pointer for as long as they use the raw one they put in the options.
std::shared_ptr<const naming::CorrectionStore> RenameApi::corrections() {
  std::lock_guard lock(run_lock_);
  if (!corrections_) {
    corrections_ = std::make_shared<const naming::CorrectionStore>();
  }
  return corrections_;
}

// Fills `engine` and returns nothing when a server answers; otherwise returns the refusal to hand
// to the page and leaves `engine` null. The pacing step comes before the question to the server,
// and is passed over where no server is supervised.
std::optional<Json> RenameApi::prepare_engine(std::shared_ptr<engine::Engine>& engine) {
  if (ctx_.pacing) {
    ctx_.pacing->ready_for_run();
  }
  engine = ctx_.engines->answering_engine();
  if (!engine) {
    return refusal(refusal_reason::NO_SERVER, NOT_RUNNING_ANALYZE);
  }
  return std::nullopt;
}

std::optional<Json> RenameApi::scan_run_folder(const std::string& folder,
                                               engine::ScanResult& scan) {
  // With an error_code, is_directory reports a missing or unreachable path as false instead of
  // throwing, so these cases end in the same refusal as an empty path.
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    return refusal(refusal_reason::NO_FOLDER, "Choose a valid folder first.");
  }
  try {
    scan = engine::scan_folder(folder);
  } catch (const std::exception& e) {
    return refusal(refusal_reason::UNREADABLE_FOLDER, e.what());
  }
  return std::nullopt;
}

bool RenameApi::worker_running() {
  return running_.load();
}

// Runs the checks on the caller's thread, then hands the files to a worker and returns its run
// number at once. The rows and the outcome follow as "card", "progress" and "done" or "failed"
// pushes that carry the same number.
Json RenameApi::analyze(const std::string& folder_text, const AnalysisRequest& opts) {
  // An early answer that spares the scan and the call to the server. It holds no lock, so
  // start_worker checks again under threads_lock_ and has the last word.
  if (shutting_down_ || worker_running()) {
    return refusal(shutting_down_ ? refusal_reason::CLOSING : refusal_reason::BUSY,
                   "An analysis is already running.");
  }
  const std::string folder = config::expand_home(folder_text);
  engine::ScanResult scan;
  if (auto refused = scan_run_folder(folder, scan)) {
    return *refused;
  }
  const std::string note = skipped_note_of(scan);
  // An empty scan has two causes with their own refusals: nothing found at all, or only files of
  // unsupported types, which are then named.
  if (scan.files.empty() && scan.skipped.empty()) {
    return refusal(refusal_reason::NOTHING_TO_ANALYSE, "No supported files found in that folder.");
  }
  if (scan.files.empty()) {
    return refusal(refusal_reason::UNSUPPORTED_ONLY,
                   "The folder only contains unsupported file types (" + skipped_list(scan) + ").");
  }
  try {
    // Remembering the folder is a convenience: a failed save is logged and the analysis goes on.
    ctx_.settings->update_and_save([&](config::Settings& s) { s.last_folder = folder; },
                                   {"last_folder"});
  } catch (const std::exception& e) {
    log()->warn("could not save last_folder: {}", e.what());
  }
  std::shared_ptr<engine::Engine> engine;
  if (auto refused = prepare_engine(engine)) {
    return *refused;
  }
  {
    // Set before the worker starts, because run_analyze reads the note when it builds the "done"
    // payload.
    std::lock_guard lock(run_lock_);
    skipped_note_ = note;
  }
  // Read before the files are moved into start_worker, which leaves the vector without its
  // contents.
  const std::size_t total = scan.files.size();
  const std::int64_t run = start_worker("analyze", std::move(scan.files), opts, engine);
  if (run == 0) {
    return refusal(refusal_reason::BUSY, "An analysis is already running.");
  }
  Json out;
  out["ok"] = true;
  out["total"] = total;
  out["run"] = run;
  return out;
}

// The single-file form of analyze: no scan, a total of 1, and the file's parent as the folder. It
// goes through the same start_worker, so it also clears the rows on the page's table.
Json RenameApi::analyze_one(const std::string& path_text, const AnalysisRequest& opts) {
  if (shutting_down_ || worker_running()) {
    return refusal(shutting_down_ ? refusal_reason::CLOSING : refusal_reason::BUSY,
                   "An analysis is already running \u2014 let it finish first.");
  }
  const std::string path = config::expand_home(path_text);
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) {
    return refusal(refusal_reason::NO_FILE, "That file is no longer where it was indexed.");
  }
  const std::string folder = fs::path(path).parent_path().string();
  ctx_.settings->update([&](config::Settings& s) { s.last_folder = folder; });
  std::shared_ptr<engine::Engine> engine;
  if (auto refused = prepare_engine(engine)) {
    return *refused;
  }
  {
    std::lock_guard lock(run_lock_);
    // There was no scan, so a note left by an earlier folder run must not show up in this run's
    // summary.
    skipped_note_.clear();
  }
  const std::int64_t run = start_worker("analyze-one", {path}, opts, engine);
  if (run == 0) {
    return refusal(refusal_reason::BUSY,
                   "An analysis is already running \u2014 let it finish first.");
  }
  Json out;
  out["ok"] = true;
  out["total"] = 1;
  out["folder"] = folder;
  out["run"] = run;
  return out;
}

// Starts the one analysis worker and returns its run number, or 0 when another run is going or the
// app is closing. threads_lock_ is held throughout, so two callers cannot both pass the check.
// table_lock_ and run_lock_ are taken inside it; code that needs several of these locks must keep
// that order.
std::int64_t RenameApi::start_worker(const char* name, std::vector<std::string> files,
                                     const AnalysisRequest& opts,
                                     std::shared_ptr<engine::Engine> engine) {
  std::lock_guard lock(threads_lock_);
  if (running_ || shutting_down_) {
    return 0; // another call started a run meanwhile
  }
  worker_.join(); // the previous run has ended (running_ was false)
  // Clears a Stop left over from an earlier run, which would end this one at its start. It may
  // also wipe the value shutdown has just set, which is why should_stop looks at shutting_down_ as
  // well.
  stop_ = false;
  {
    std::lock_guard table(table_lock_);
    table_.clear();
    left_out_.clear();
  }
  // Only now is the run sure to start: until here, a run already going kept
  // its choices the page's current ones.
  engine::SharedRunOptions choices = adopt_run_options(opts);
  // Set before the thread exists, so a call arriving right after this one is refused even if the
  // worker has not begun.
  running_ = true;
  const std::int64_t run = ++run_;
  worker_ = util::OwnedThread(name, [this, files = std::move(files), choices = std::move(choices),
                                     reuse = opts.reuse, engine, run] {
    // Closing the app abandons a model request in flight; Stop lets it finish.
    util::CancelScope scope([this] { return shutting_down_.load(); });
    // The run is over before its end is told: whoever hears "done" may start
    // the next run at once.
    auto [event, payload] = run_analyze(files, *choices, reuse, engine);
    // The number is added here for both outcomes, "done" and "failed"; run_ended hears of "done"
    // only.
    payload["run"] = run;
    running_ = false;
    push_(event, payload);
    if (event == "done" && ctx_.run_ended) {
      ctx_.run_ended(payload, files);
    }
  });
  return run;
}

// The worker's body: passes the files to run_files, stores and pushes each proposal as it comes,
// and returns the closing event for start_worker to push. A Stop ends in "done" with `stopped`
// true; an exception becomes "failed", and the rows stored before it stay in the table.
std::pair<std::string, Json> RenameApi::run_analyze(const std::vector<std::string>& files,
                                                    const engine::RunOptions& choices, bool reuse,
                                                    const std::shared_ptr<engine::Engine>& engine) {
  const auto started = std::chrono::steady_clock::now();
  std::uintmax_t total_bytes = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    // A file whose size cannot be read adds nothing to the megabytes shown; it still goes to the
    // engine with the others.
    if (!ec) {
      total_bytes += size;
    }
  }
  const int n = static_cast<int>(files.size());
  int errors = 0;
  int empty = 0;        // skipped for having nothing in them; not errors
  int kept_private = 0; // matched "Never analyse"; not errors either
  // Counts only: the rows themselves live in the table, and a long run
  // should not hold a second copy of every proposal.
  std::size_t planned_count = 0;
  int ok = 0;
  int reused = 0;
  const auto corrections = this->corrections();
  const std::int64_t run = run_.load(); // this worker's run: no other starts before it ends
  try {
    // One snapshot for the whole run, whatever its parts.
    const config::SettingsSnapshot live = ctx_.settings->snapshot();
    engine::FileRunOptions options;
    options.use_cache = reuse;
    options.corrections = corrections.get();
    options.should_stop = [this] { return stop_.load() || shutting_down_.load(); };
    options.pacing = ctx_.pacing.get();
    options.caller = "rename";
    // The callback changes plain local counters by reference, so its calls must not overlap, nor
    // outlast run_files.
    options.on_proposal = [&](std::size_t position, const engine::RenameProposal& proposal) {
      // Each proposal is counted once, under the first case that fits. Private and empty files are
      // tested before `error`, so one that also carries an error text is not counted as a failure.
      if (proposal.never_analysed) {
        ++kept_private;
      } else if (skipped_as_empty(proposal)) {
        ++empty;
      } else if (proposal.error) {
        ++errors;
      }
      const std::string id = "r" + std::to_string(position);
      Json row = review_row(proposal, id);
      {
        // The row is stored before its card is pushed, so a page that answers the card at once,
        // for instance with regenerate, finds the id. The lock is released before the push.
        std::lock_guard lock(table_lock_);
        table_.put(id, proposal);
      }
      push_("card", Json{{"run", run}, {"row", row}});
      Json progress;
      progress["run"] = run;
      progress["i"] = position;
      progress["n"] = n;
      progress["name"] = file_name(proposal.path);
      progress["errors"] = errors;
      push_("progress", progress);
    };
    const engine::FileRunResult result = engine::run_files(*engine, files, choices, *live, options);
    planned_count = result.planned;
    ok = result.ok;
    reused = result.reused;
  } catch (const std::exception& e) {
    log()->warn("analyze failed: {}", e.what());
    return {"failed", Json{{"message", e.what()}}};
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string note;
  {
    std::lock_guard lock(run_lock_);
    note = skipped_note_;
  }
  if (empty > 0) {
    // Each part brings its own separator, so the parts can be joined in any combination: "  ·  3
    // skipped (.zip)  ·  1 empty file skipped  ·  2 never analysed".
    note +=
        "  \u00b7  " + std::to_string(empty) + " empty file" + (empty == 1 ? "" : "s") + " skipped";
  }
  if (kept_private > 0) {
    note += "  \u00b7  " + std::to_string(kept_private) + " never analysed";
  }
  Json done;
  done["ok"] = ok;
  done["total"] = planned_count;
  // What is left of the planned files after the named, empty and private ones: 10 planned with 6
  // ok, 2 empty and 1 private leave 1 error. A new kind of skip has to be subtracted here too, or
  // it would show as an error.
  done["errors"] = static_cast<int>(planned_count) - ok - empty - kept_private;
  done["reused"] = reused;
  done["elapsed"] = static_cast<std::int64_t>(std::nearbyint(elapsed)); // halves to even
  // Decimal megabytes to one place: 12,345,678 bytes become 12.345678, then 123.45678, rounded to
  // 123, and so 12.3.
  done["mb"] = std::round(static_cast<double>(total_bytes) / 1e6 * 10.0) / 10.0;
  done["skipped"] = note;
  done["stopped"] = stop_.load();
  done["undoable"] = ctx_.history->has_undoable();
  return {"done", done};
}

// Only raises the flag and returns without waiting; the page learns the end from the "done" push.
// With no run going it has no effect, since start_worker lowers the flag again.
Json RenameApi::stop_analyze() {
  stop_ = true;
  return Json{{"ok", true}};
}

// Names the first scanned file and returns the result directly: unlike a run, the model is asked
// on the caller's thread, nothing is pushed and no row enters the table.
Json RenameApi::preview_one(const std::string& folder_text, const AnalysisRequest& opts) {
  if (shutting_down_ || worker_running()) {
    return refusal(shutting_down_ ? refusal_reason::CLOSING : refusal_reason::BUSY,
                   "An analysis is already running.");
  }
  const std::string folder = config::expand_home(folder_text);
  engine::ScanResult scan;
  if (auto refused = scan_run_folder(folder, scan)) {
    return *refused;
  }
  if (scan.files.empty()) {
    return refusal(refusal_reason::NOTHING_TO_ANALYSE,
                   "No supported files to preview in that folder.");
  }
  std::shared_ptr<engine::Engine> engine;
  if (auto refused = prepare_engine(engine)) {
    return *refused;
  }
  {
    // The sample is named as a run would name the folder: its choices become
    // the page's current ones, unless a run started meanwhile with its own.
    std::lock_guard lock(threads_lock_);
    if (running_ || shutting_down_) {
      return refusal(shutting_down_ ? refusal_reason::CLOSING : refusal_reason::BUSY,
                     "An analysis is already running.");
    }
    // The lock ends with this block, before the model is asked, so a slow preview does not hold up
    // a run or the shutdown.
    adopt_run_options(opts);
  }
  std::vector<engine::RenameProposal> planned;
  try {
    engine::PlanOptions options;
    options.use_cache = opts.reuse;
    const auto corrections = this->corrections();
    options.corrections = corrections.get();
    planned = engine->plan({scan.files.front()}, opts.options, *ctx_.settings->snapshot(), options);
  } catch (const std::exception& e) {
    log()->warn("preview failed: {}", e.what());
    return refusal(refusal_reason::ANALYSIS_FAILED, e.what());
  }
  if (planned.empty()) {
    return refusal(refusal_reason::UNREADABLE_FILE, "Could not read that file.");
  }
  const auto& p = planned.front();
  Json out;
  if (!p.ok()) {
    out["ok"] = false;
    out["reason"] =
        p.never_analysed ? refusal_reason::NEVER_ANALYSED : refusal_reason::ANALYSIS_FAILED;
    out["oldName"] = file_name(p.path);
    // A private file's own sentence is shown unchanged, while other errors go through
    // humanize_error. The dereference needs a never-analysed proposal to carry an error text.
    out["message"] = p.never_analysed ? *p.error : humanize_error(p.error.value_or("")).first;
    return out;
  }
  out["ok"] = true;
  out["oldName"] = file_name(p.path);
  out["newName"] = *p.new_name;
  out["total"] = scan.files.size();
  out["cached"] = p.cached;
  return out;
}

// Queues a new name for one row. The {ok: true} reply means only that the request was accepted;
// the new row follows as "recard", or an exception's text as "recard_failed".
Json RenameApi::regenerate(const std::string& row_id) {
  std::optional<engine::RenameProposal> current;
  {
    std::lock_guard lock(table_lock_);
    current = table_.get(row_id);
  }
  if (!current) {
    return refusal(refusal_reason::NO_ROW, "That row is no longer here.");
  }
  if (ctx_.pacing) {
    ctx_.pacing->ready_for_run();
  }
  auto engine = ctx_.engines->answering_engine();
  if (!engine) {
    return refusal(refusal_reason::NO_SERVER, NOT_RUNNING_REGEN);
  }
  // The name at the time of the click, taken by copy for the worker, which compares the new one
  // with it to set `changed`.
  const std::string before = current->new_name.value_or("");
  const std::string path = current->path;
  // Held until submit is done, so that shutdown, which takes regen_ away under the same lock,
  // cannot do so between the check and the use of the pool.
  std::lock_guard lock(threads_lock_);
  if (shutting_down_) {
    return refusal(refusal_reason::CLOSING, NOT_RUNNING_REGEN);
  }
  // One worker takes the requests in turn: a thread per click would stay
  // unjoined until the window closes, and the model answers one at a time.
  if (!regen_) {
    regen_ = std::make_unique<util::WorkerPool>(1, "regen");
  }
  regen_->submit([this, engine, row_id, before, path] {
    util::CancelScope scope([this] { return shutting_down_.load(); });
    try {
      engine::PlanOptions options;
      // A cached answer would only repeat the name the user turned down, so the cache is off, and
      // the raised temperature lets the model's wording vary.
      options.temperature = 0.8;
      options.use_cache = false;
      const auto corrections = this->corrections();
      options.corrections = corrections.get();
      // Named again with the page's current choices.
      auto planned =
          engine->plan({path}, *ctx_.run_options->get(), *ctx_.settings->snapshot(), options);
      if (planned.empty() || shutting_down_) {
        return;
      }
      const engine::RenameProposal& fresh = planned.front();
      Json row = review_row(fresh, row_id);
      {
        std::lock_guard table(table_lock_);
        if (!table_.contains(row_id)) {
          return; // excluded, trashed or replaced by a new run meanwhile
        }
        table_.put(row_id, fresh);
      }
      Json out;
      out["id"] = row_id;
      out["row"] = row;
      // A missing name counts as "", so a row that had none and again gets none is reported as
      // unchanged.
      out["changed"] = fresh.new_name.value_or("") != before;
      push_("recard", out);
    } catch (const std::exception& e) {
      push_("recard_failed", Json{{"id", row_id}, {"message", e.what()}});
    }
  });
  return Json{{"ok", true}};
}

// Enters proposals made elsewhere into the table and returns their rows in the same order; it asks
// no model and pushes nothing, so showing the rows is left to the caller.
Json RenameApi::add_watched(const std::vector<engine::RenameProposal>& proposals) {
  Json out = Json::array();
  for (const auto& proposal : proposals) {
    // A private file is shown, as skipped, so that its arrival is not a
    // mystery; other failures wait for the user's next analysis.
    if (!proposal.ok() && !proposal.never_analysed) {
      continue;
    }
    std::string id;
    {
      std::lock_guard lock(table_lock_);
      // The "w" keeps these ids apart from a run's "r" ids in the shared table. start_worker
      // empties the table but leaves this counter alone, so a later watched file does not get the
      // id of an earlier one.
      id = "w" + std::to_string(++watched_count_);
    }
    Json row = review_row(proposal, id);
    {
      std::lock_guard lock(table_lock_);
      table_.put(id, proposal);
    }
    out.push_back(row);
  }
  return out;
}

// The flags go up before threads_lock_ is taken, so a call that gets the lock afterwards sees them
// and starts nothing. A second call finds an empty thread and no pool, and has nothing left to
// wait for.
void RenameApi::shutdown() {
  shutting_down_ = true;
  stop_ = true;
  util::OwnedThread worker;
  std::unique_ptr<util::WorkerPool> regen;
  {
    std::lock_guard lock(threads_lock_);
    // Moved out under the lock but joined after it is released, so that other calls waiting for
    // threads_lock_ can get it and be refused while the worker winds down.
    worker = std::move(worker_);
    regen = std::move(regen_);
  }
  worker.join();
  // Drops the requests not yet started and waits for the one in hand,
  // whose model request the shutdown abandons.
  regen.reset();
}

RenameApi::~RenameApi() {
  // The worker and the regeneration requests use `this`, so both must have ended before the
  // members are destroyed.
  shutdown();
}

} // namespace quillet::shell
