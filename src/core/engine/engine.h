#pragma once
// The two-phase rename engine: planning proposals (routing, extraction, model
// call, naming, analysis cache), applying and undoing them, the instruction
// pass, and the model-judged search.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "core/engine/run_options.h"
#include "core/extract/payload.h"
#include "core/journal/history.h"
#include "core/model/vision_backend.h"
#include "core/naming/finish_name.h"
#include "core/naming/grounding.h"
#include "core/naming/name_builder.h"
#include "core/naming/profiles.h"
#include "core/util/fs_ops.h"

namespace quillet::engine {

// One planned rename.
struct RenameProposal {
  std::string path;
  std::optional<std::string> new_name;
  naming::Fields fields;
  std::string raw_output;
  std::optional<std::string> error;
  // Why the model request failed, when it did (callers decide by this, never
  // by the error's wording).
  model::Failure error_kind = model::Failure::Other;
  bool approved = true;
  std::string profile_name;
  bool cached = false;
  std::string index_content;
  std::string index_kind = "text";
  // The file as it was when analysed; apply renames only that very file.
  std::optional<util::FileStamp> analysed;
  // Where the date in the new name came from: "photo_taken", "message_sent",
  // "pdf_created", "document_created" (the file's own date), "read" (by the
  // model), "file_name", "created", "modified", "modified_instead" (the file
  // carries no plausible date of its own) or "now"; "" without a date.
  std::string date_from;
  // The "Never analyse" pattern the file matches: it was left unread, and
  // `error` says why.
  std::optional<std::string> never_analysed;
  // The learned corrections and the user's rename rules that finished
  // `new_name`, in the order they fired.
  std::vector<naming::CorrectionEdit> learned;
  std::vector<naming::AppliedRule> ruled;
  // The free fields and the date checked against the file's own text, in
  // field order; empty for a file that carries no text (a picture, a scan).
  std::vector<naming::FieldGrounding> grounding;
  // How sure the model was of each field it wrote (0 to 1), where the server
  // gave token probabilities; empty otherwise.
  std::vector<std::pair<std::string, double>> confidence;

  bool ok() const { return !error && new_name.has_value(); }
};

// Why apply refuses a file that is no longer the one analysed.
inline constexpr const char* CHANGED_SINCE_ANALYSIS =
    "changed since the analysis \u2014 analyse again";

// Why tagging refuses a file whose file system keeps no extended attributes.
inline constexpr const char* NO_TAGS_HERE =
    "this disk can\u2019t keep tags (its file system holds no extended attributes)";

// The tags and the description that tag() writes for `fields`, after the
// tags `had` (comma-separated) the file carries: each field's value that is
// known, commas made blanks, no tag twice (letter case aside).
std::string tags_for(const naming::Fields& fields, const std::string& had = {});
std::string description_for(const naming::Fields& fields);

// What an apply did with one proposal.
enum class ApplyOutcome {
  Unchanged, // not to be renamed: not approved, failed analysis, or already so named
  Renamed,   // renamed (or moved, or tagged) and journaled
  Failed,    // attempted and refused; its error is in ApplyResult::failed
  Skipped,   // not attempted: the apply was stopped first
};

struct ApplyResult {
  std::optional<std::int64_t> batch_id; // absent when nothing was renamed
  int renamed = 0;
  std::vector<std::pair<RenameProposal, std::string>> failed;
  std::vector<ApplyOutcome> outcomes;   // one per proposal, in order
  std::vector<std::int64_t> rename_ids; // the journal row of each renamed proposal, else 0
};

// How an apply's batch is journaled beyond its renames.
struct ApplyJournal {
  // The first batch of the same Rename (one batch per folder), which this
  // batch joins: undoing the Rename reverts them together.
  std::optional<std::int64_t> joins;
  // Folders made for this batch, parents first; an undo that leaves them
  // empty removes them.
  std::vector<std::string> made_folders;
};

// Longest image side in pixels for the router, other profiles, and `document`.
struct QualityPreset {
  int router;
  int image;
  int document;
};
// "fast", "balanced" or "best"; anything else is "balanced".
QualityPreset quality_preset(const std::string& quality);

extern const char* const TRANSFORM_SYSTEM;
extern const char* const SEMANTIC_SEARCH_SYSTEM;
extern const char* const IMAGE_SEARCH_ATTRS_SYSTEM;

// Candidates of a folder scan and the skipped files counted by extension
// ("no extension" for none), in the order first met.
struct ScanResult {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, int>> skipped;
};

// Regular, non-hidden files matching `pattern` (a shell glob on the name), in
// code-point order of their paths; the tree below with `recursive`, where
// links to folders are not followed. Throws util::OsError when the folder
// cannot be listed.
ScanResult scan_folder(const std::string& folder, const std::string& pattern = "*",
                       bool recursive = false);
std::vector<std::string> scan_files(const std::string& folder, const std::string& pattern = "*",
                                    bool recursive = false);

using ProgressFn = std::function<void(int done, int total, const RenameProposal& proposal)>;
using StopFn = std::function<bool()>;

// A field the model was less sure of than this marks its card for a look.
inline constexpr double LOW_CONFIDENCE = 0.5;

// Files in a row whose model requests were refused (or timed out) before the
// plan stops sending the rest to a server that has gone away.
inline constexpr int REFUSED_FILES_LIMIT = 3;

// The names handed out so far in one run that is planned in several parts
// (between which the model server is recycled): each plan adds to them, so no
// two files of the run get one name. Used by one plan at a time.
struct RunNames {
  naming::TakenNames taken;
  // The model's own names, before corrections and rules, made unique as
  // `taken` makes the finished ones: the search index keeps those. Made from
  // `taken` when finishing first changes a name; until then they are alike.
  std::optional<naming::TakenNames> model_taken;
  std::set<std::string> listed_folders; // whose files' names are in `taken`
};

struct PlanOptions {
  ProgressFn on_progress;
  // Polled on the thread that runs the plan: before each file, and while a
  // file is read or a result awaited, so a stop never waits for a hostile file.
  StopFn should_stop;
  double temperature = 0.0;
  bool use_cache = true;
  // Plans only the files whose cached analysis still holds and leaves the
  // others out: nothing is asked of the model, which need not be running.
  bool cached_only = false;
  // Called once per plan, when REFUSED_FILES_LIMIT files in a row found the
  // model server refusing connections: waits for whoever supervises the
  // server to bring it back and returns true when it answers again. Absent,
  // or false, and the plan's remaining files fail at once with that error.
  std::function<bool()> await_server;
  // Set for a run planned in parts: the names its earlier parts handed out.
  RunNames* run_names = nullptr;
  // The learned corrections a run reads, opened once for all its parts; the
  // plan opens its own when absent. Either is read only while the settings
  // learn corrections.
  const naming::CorrectionStore* corrections = nullptr;
};

// How files found by their words, not by the model's judgement, matched.
enum class WordMatch {
  EveryWord, // the indexed text holds every word of the query
  AnyWord,   // the judgement of its part was cut off; the text holds a word
};

struct SearchCallbacks {
  std::function<void(int done, int total)> on_progress;
  StopFn should_stop;
  // The files the model picked, one call per part.
  std::function<void(const std::vector<journal::IndexedFile>& matches)> on_match;
  // The files found by their words: every-word matches before any part is
  // judged, any-word matches of a part whose judgement was cut off.
  std::function<void(const std::vector<journal::IndexedFile>& matches, WordMatch how)>
      on_word_match;
};

// What the judged search found: every match in the order reported, and how
// it was found ("AI judge", or the judge with keywords for the parts whose
// judgement was cut off).
struct JudgedSearch {
  std::vector<journal::IndexedFile> matches;
  std::string mode;
};

// The words of a search query, case-folded, split at white space.
std::vector<std::string> query_words(const std::string& query);
// Whether the indexed text of `item` (its file name, proposed name and
// content), case-folded, holds every (or any) of `words`, as folded by
// query_words. False for no words.
bool holds_words(const journal::IndexedFile& item, const std::vector<std::string>& words,
                 WordMatch how);

// The text of the eight signature parts' first: the profile fingerprint.
std::string profile_hash(const naming::Profile& profile);

class Engine {
public:
  // An engine asking `backend`, journaling into the shared History.
  Engine(std::shared_ptr<model::VisionBackend> backend, std::shared_ptr<journal::History> history);

  // Plans `files` with the run's choices and the settings given (a snapshot
  // the caller keeps unchanged until the plan returns): with the profile
  // `run` names, else per-file routing. One proposal per file in input order
  // (fewer when stopped, or with `cached_only`). Each new name is finished
  // (the learned corrections, then the settings' rename rules) and then made
  // unique in its folder and the run. Throws the backend's
  // BackendError when the server is unreachable (before any file is analysed)
  // and util::OsError when a folder cannot be listed. Safe to run several
  // plans at once.
  std::vector<RenameProposal> plan(const std::vector<std::string>& files, const RunOptions& run,
                                   const config::Settings& settings,
                                   const PlanOptions& options = {});

  // Renames (or, with `dest_dir`, moves) the approved proposals, journaling
  // each rename before the file moves. Moves update `new_name` to the name
  // that landed. A file that is no longer the one analysed (by its stamp) is
  // refused with CHANGED_SINCE_ANALYSIS; per-file failures go into `failed`.
  // When the thread's cancel test turns true, the file in hand is finished
  // and the rest are Skipped. Throws util::OsError only before any file moved
  // (the output folder cannot be made or listed); a journal failure later
  // ends the apply with the rest failed. An apply that renames nothing
  // leaves no batch.
  ApplyResult apply(std::vector<RenameProposal>& proposals, const std::string& profile_name,
                    const std::optional<std::string>& dest_dir = std::nullopt,
                    const ApplyJournal& journal = {});

  // Keeps the approved proposals' names and writes their fields on the files
  // instead: as freedesktop tags (util::XDG_TAGS, comma-separated, after the
  // tags the file had) and a description (util::XDG_COMMENT). Each file is
  // journaled with its attributes before, so undo writes them back. A file
  // changed since its analysis is refused with CHANGED_SINCE_ANALYSIS, one on
  // a file system without extended attributes with NO_TAGS_HERE; per-file
  // failures go into `failed`, as apply's do, and a stop skips the rest.
  ApplyResult tag(std::vector<RenameProposal>& proposals, const std::string& profile_name,
                  const ApplyJournal& journal = {});

  // Undoes the latest apply with renames to revert (all of its batches);
  // (0, {"nothing to undo"}) otherwise.
  journal::UndoOutcome undo_last();

  // The instruction pass: rewrites the field values by the user's instruction;
  // the fields of pass 1 come back unchanged when it fails.
  naming::Fields apply_instruction(const naming::Profile& profile, const naming::Fields& fields,
                                   const std::string& instruction, double temperature);

  // One value per field from the last piped line, not lower-cased or clamped;
  // nullopt when the count does not match.
  static std::optional<naming::Fields> parse_positional(const naming::Profile& profile,
                                                        const std::string& raw);

  // The model-judged search over `items` in batches. A file whose indexed
  // text holds every word of the query is a match whatever the model judges
  // (reported first, through on_word_match); a part whose judgement is cut
  // off (Failure::ReplyCut) falls back to its files holding any word. Returns
  // every match in the order reported. Throws BackendError for any other
  // failure.
  JudgedSearch semantic_search(const std::string& query,
                               const std::vector<journal::IndexedFile>& items,
                               const SearchCallbacks& callbacks = {}, int batch = 30);

  // One line of search tags for an image payload. Throws BackendError.
  std::string image_search_attrs(const extract::Payload& payload);

  const std::shared_ptr<journal::History>& history() const { return history_; }
  const std::shared_ptr<model::VisionBackend>& backend() const { return backend_; }

private:
  struct PlanContext;
  struct Analysis;
  // Fills ctx.hits: the files whose cached analysis still holds.
  void probe_cache(PlanContext& ctx, int workers);
  Analysis describe_one(const PlanContext& ctx, std::size_t index);
  void finalize(const PlanContext& ctx, Analysis& analysis, RunNames& names,
                std::vector<RenameProposal>& out);
  std::string classify(const PlanContext& ctx, const extract::Payload& small);

  std::shared_ptr<model::VisionBackend> backend_;
  std::shared_ptr<journal::History> history_;
};

} // namespace quillet::engine
