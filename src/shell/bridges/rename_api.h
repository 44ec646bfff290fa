#pragma once
// The Rename page bridge: page set-up, naming defaults and presets; analysis
// of a folder, a file or a sample into review rows; applying, undoing and the
// file actions of the review list.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/engine/engine.h"
#include "core/engine/filing.h"
#include "core/naming/correction_store.h"
#include "core/naming/profiles.h"
#include "core/util/owned_thread.h"
#include "core/util/worker_pool.h"
#include "shell/bridges/page_bridge.h"
#include "shell/bridges/review_rows.h"

namespace quillet::server {
class RunPolicy;
}

namespace quillet::shell {

// The prefix of an apply destination that files into category folders.
inline constexpr const char* ORGANIZE_PREFIX = "organize:";
// The apply destination that keeps the names and writes the fields on the
// files as tags and a description instead (engine::Engine::tag).
inline constexpr const char* TAGS_DESTINATION = "tags:";

// Why an analysis, a sample or a regeneration was refused: the "reason" of
// the refusal, beside its "message". Callers decide by the reason, never by
// the wording.
namespace refusal_reason {
inline constexpr const char* BUSY = "busy";       // an analysis is running
inline constexpr const char* CLOSING = "closing"; // the window is closing
inline constexpr const char* NO_FOLDER = "no_folder";
inline constexpr const char* UNREADABLE_FOLDER = "unreadable_folder";   // cannot be listed
inline constexpr const char* NOTHING_TO_ANALYSE = "nothing_to_analyse"; // no file at all
inline constexpr const char* UNSUPPORTED_ONLY = "unsupported_only";     // only unsupported types
inline constexpr const char* NO_FILE = "no_file";                       // the file has gone
inline constexpr const char* NO_ROW = "no_row";                         // the row has gone
inline constexpr const char* NO_SERVER = "no_server";                   // no model server answers
inline constexpr const char* UNREADABLE_FILE = "unreadable_file";       // the sample gave no row
inline constexpr const char* ANALYSIS_FAILED = "analysis_failed";       // the sample failed
inline constexpr const char* NEVER_ANALYSED = "never_analysed";         // the sample is private
} // namespace refusal_reason

// The rows on the page: row id → proposal, in insertion order. Not locked;
// its owner guards it.
class ProposalTable {
public:
  void clear();
  // Replaces or appends; the indexed text and the model's reply are not kept.
  void put(const std::string& id, engine::RenameProposal proposal);
  std::optional<engine::RenameProposal> get(const std::string& id) const;
  bool contains(const std::string& id) const;
  void erase(const std::string& id);
  std::vector<std::pair<std::string, engine::RenameProposal>> rows() const;

private:
  std::vector<std::string> order_;
  std::map<std::string, engine::RenameProposal> rows_;
};

// The run options the page sends with an analysis, checked: the run's
// choices (the language's directive and the user's instruction worded into
// their instruction) and whether cached analyses may be reused.
struct AnalysisRequest {
  engine::RunOptions options;
  bool reuse = true;
};

// One row the page asks to apply: its id and the name the user settled on
// (empty: the proposal's own name is not taken).
struct ApplyRow {
  std::string id;
  std::string name;
};

class RenameApi : public PageBridge {
public:
  // Told of the renames the bridge made, as (old path, new path) pairs.
  using RenamedFn =
      std::function<void(const std::vector<std::pair<std::string, std::string>>& pairs)>;
  RenameApi(BridgeContext context, PagePushFn push, RenamedFn renamed = {});
  ~RenameApi() override;
  std::vector<std::pair<std::string, Operation>> operations() override;

  // Page set-up, naming defaults and presets.
  Json bootstrap();
  std::string choose_folder(const std::string& start);
  Json folder_state(const std::string& text);
  // The style's example name in `format` with the stamp `date_mode` asks
  // for, as a run would build it: "e.g. …", or "" for a style without one.
  std::string example(const std::string& profile, const std::string& format,
                      const std::string& date_mode = "none");
  // Saves the five naming fields as the defaults: those given (setting name
  // → value), the others as the page's current choices have them; the
  // current choices take them too.
  Json save_defaults(const std::map<std::string, std::string>& choices);
  // `preset`: "name" and the preset keys (naming fields and "instruction").
  Json save_preset(const std::map<std::string, std::string>& preset);
  Json delete_preset(const std::string& name);
  Json output_options();
  Json set_organize_base(const std::string& base);
  Json presets() const;
  // The five naming fields of the page's current choices, by setting name.
  Json saved_naming() const;

  // The page's run options map, checked: each naming choice one of its list
  // (the profile "auto" or a known profile), the instruction at most
  // MAX_QUERY_CHARS. Throws std::invalid_argument.
  AnalysisRequest analysis_request(const nlohmann::json& opts) const;

  // Analysis. Each answers at once, with the run's id ("run") when it
  // started; rows arrive as pushes ("card", "progress", then "done" or
  // "failed"), each carrying that id.
  Json analyze(const std::string& folder, const AnalysisRequest& opts);
  Json analyze_one(const std::string& path, const AnalysisRequest& opts);
  // Plans the folder's first file on the calling thread and answers with it;
  // its choices become the page's current ones, as a run's do.
  Json preview_one(const std::string& folder, const AnalysisRequest& opts);
  Json stop_analyze();
  Json regenerate(const std::string& row_id);

  // Apply, undo and file actions.
  Json apply(const std::vector<ApplyRow>& rows, const std::string& profile,
             const std::string& destination);
  bool confirm(const std::string& title, const std::string& message);
  Json undo();
  Json trash(const std::string& path, const std::string& row_id);
  // Leaves the row out of the batch; include puts a row left out back
  // (false "ok" when it is not one left out, or its file has gone).
  Json exclude(const std::string& row_id);
  Json include(const std::string& row_id);
  Json find_duplicates();

  // Review rows for the successful watched proposals and, as skipped, the
  // never-analysed ones, registered as w1, w2, …
  Json add_watched(const std::vector<engine::RenameProposal>& proposals);

  // Stops the analysis and regeneration work and waits for it (model
  // requests in flight are abandoned). Later analyses are refused.
  void shutdown();

  // "" when `folder` can be renamed within, else the reason in the user's words.
  static std::string folder_write_problem(const std::string& folder);
  // Why the folder refused a write: its owner is someone else, or its mode
  // bits, or (when they cannot be read) the system's refusal.
  static std::string permission_diagnosis(const std::string& folder);

private:
  // Makes the run's choices the page's current ones and reads the
  // corrections afresh; returns the choices as the run shares them.
  engine::SharedRunOptions adopt_run_options(const AnalysisRequest& opts);
  // "auto" and every profile name, for checking the page's profile choice.
  std::vector<std::string> profile_choices() const;
  // The values a naming field (by its setting name) may take.
  std::vector<std::string> naming_values(const std::string& field) const;
  // The page's naming choices map, checked; only the fields it holds.
  // Throws std::invalid_argument.
  std::map<std::string, std::string> naming_choices(const nlohmann::json& opts) const;
  // The page's preset map, checked: "name", the naming fields and
  // "instruction". Throws std::invalid_argument.
  std::map<std::string, std::string> preset_record(const nlohmann::json& payload) const;
  std::optional<Json> prepare_engine(std::shared_ptr<engine::Engine>& engine);
  // The learned corrections the next plan finishes names with: the run's,
  // opened when it started, or opened afresh once an apply learned more.
  std::shared_ptr<const naming::CorrectionStore> corrections();
  bool worker_running();
  // Scans the folder a run or preview names; the refusal for a folder that
  // is not one or cannot be listed.
  std::optional<Json> scan_run_folder(const std::string& folder, engine::ScanResult& scan);
  // The new run's id; 0 when a run is going on already.
  // A run that starts makes its choices the page's current ones; a refused
  // one changes nothing.
  std::int64_t start_worker(const char* name, std::vector<std::string> files,
                            const AnalysisRequest& opts, std::shared_ptr<engine::Engine> engine);
  // Analyses `files`, pushing a card and progress per file; returns the
  // run's last event, "done" or "failed", with its payload, for the worker
  // to push once the run no longer counts as running.
  std::pair<std::string, Json> run_analyze(const std::vector<std::string>& files,
                                           const engine::RunOptions& choices, bool reuse,
                                           const std::shared_ptr<engine::Engine>& engine);
  Json refusal(const std::string& message) const;
  // One reviewed row an apply renames: its id, its proposal with the name
  // the user settled on, and the folder it goes to (empty: in place).
  struct ApplyWork {
    std::string id;
    engine::RenameProposal proposal;
    std::string folder;
  };
  // The rows whose files an apply renames or moves, the edited names learnt
  // on the way; `folder` says where each proposal goes.
  std::vector<ApplyWork>
  reviewed_work(const std::vector<ApplyRow>& rows,
                const std::function<std::string(const engine::RenameProposal&)>& folder);
  // What an apply did to each row, for the page: the table takes the new
  // paths, and the renames are returned as (old path, new path).
  struct AppliedRows {
    Json applied = Json::array();
    Json failed = Json::array();
    Json skipped = Json::array();
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  AppliedRows settle_applied(const std::vector<ApplyWork>& work, const engine::FilingResult& filed);
  // apply for TAGS_DESTINATION: the rows' files keep their names and get tags.
  Json apply_tags(const std::vector<ApplyRow>& rows, const std::string& profile);
  // A refusal with its reason code (one of refusal_reason).
  Json refusal(const char* reason, const std::string& message) const;
  // Puts the rows whose renames by this bridge were undone since (from this
  // page, History or anywhere else) back as they were before the rename, at
  // their current paths; returns them as the page updates them:
  // [{id, name, path}].
  Json restore_reverted();
  // Follows undos made through History from now on. Called once.
  void follow_undos();

  BridgeContext ctx_;
  PagePushFn push_;
  RenamedFn renamed_;
  naming::ProfileMap profiles_; // read once when the bridge is built

  std::mutex table_lock_; // guards table_, left_out_ and watched_count_; never held while planning
                          // or pushing
  ProposalTable table_;
  std::map<std::string, engine::RenameProposal> left_out_; // by row id, until a new run
  int watched_count_ = 0;

  std::mutex run_lock_; // guards skipped_note_, corrections_
  std::string skipped_note_;
  std::shared_ptr<const naming::CorrectionStore> corrections_;

  // The rows this bridge renamed, by their journal row: the row's id and its
  // proposal before the rename. Guarded by table_lock_.
  struct RenamedRow {
    std::string id;
    engine::RenameProposal before;
    std::string after_path; // where the rename left the file
  };
  std::map<std::int64_t, RenamedRow> renamed_rows_;
  // Held weakly by History's undo listener: the bridge is gone once it goes.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::once_flag following_undos_;
  // True while this bridge's own undo runs: it answers with the rows itself.
  std::atomic<bool> undoing_{false};

  std::atomic<bool> stop_{false};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> run_{0}; // the id of the latest run, carried by its pushes
  // Guards worker_ and regen_; a run's start and a sample's taking of the
  // current choices happen under it, one at a time.
  std::mutex threads_lock_;
  util::OwnedThread worker_;
  std::unique_ptr<util::WorkerPool> regen_; // one "regen" thread, made on the first request
};

} // namespace quillet::shell
