#pragma once
// History: the rename journal, the search index and the analysis cache in
// one SQLite database (history.db), over one connection guarded by one lock.
// Every operation is thread-safe; the lock is never held while a file is
// renamed on disk, and no operation leaves a transaction open except the
// deliberately deferred index_file.
// The class is defined in parts: history_schema.cc (opening and the shared
// connection), history_journal.cc, history_index.cc and history_cache.cc.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/journal/sqlite_db.h"
#include "core/util/fs_ops.h"

namespace quillet::journal {

struct BatchInfo {
  std::int64_t id = 0;
  double created_at = 0;
  std::string folder;
  std::string profile;
  std::int64_t count = 0;
  std::int64_t undone = 0;
};

// One journal row as the History page shows it.
struct RenameDetail {
  std::int64_t id = 0;
  std::string old_name; // last component of old_path
  std::string new_name; // last component of new_path
  bool undone = false;
  // For a row that tagged the file instead of renaming it: the tags it wrote.
  std::optional<std::string> tags;
  nlohmann::json to_json() const; // {id, old, new, undone} and "tags" for a tagging
};

// Extended attributes as a tagging changes them: name → value, nullopt
// for an attribute the file does not have.
using Attributes = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct IndexedFile {
  std::string path;
  std::string kind;
  std::string content;
  double indexed_at = 0;
  std::string proposed;
  std::string tags; // the tags Quillet wrote on the file, comma-separated; "" for none
};

struct CachedAnalysis {
  std::string profile;
  std::string kind;
  std::string content;
  std::string fields_json;
  std::string sig;
};

struct UndoOutcome {
  int count = 0;
  std::vector<std::string> problems;
};

// Whether index_file commits at once or leaves its row in the open
// transaction for the next commit.
enum class Commit { Now, Deferred };

inline constexpr std::size_t INDEX_CONTENT_CHARS = 4000;

// The name prefix of a file an apply sets aside while a cycle of names turns
// (two files swapping names): the rename from such a name finishes that
// file's move, and an undo does not count it as a file of its own.
inline constexpr const char* SET_ASIDE_PREFIX = ".quillet-swap-";

class History {
public:
  // Opens or creates the database (default ~/.corvane/history.db), sets WAL,
  // creates missing tables and adds missing columns. Throws SqliteError.
  explicit History(const std::optional<std::filesystem::path>& path = std::nullopt);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;
  void close();

  // --- journal ---
  // Starts a batch of renames in `folder`. `joins`: the first batch of the
  // same apply (one batch per folder), undone together with it by
  // latest_undoable_apply; `made_folders`: folders the apply made for this
  // batch, parents first, removed by an undo that leaves them empty.
  std::int64_t start_batch(const std::string& folder, const std::string& profile,
                           std::optional<std::int64_t> joins = std::nullopt,
                           const std::vector<std::string>& made_folders = {});
  // Deletes the batch if it holds no renames (an apply that renamed nothing).
  void discard_empty_batch(std::int64_t batch_id);
  // Makes `batch_id` a batch of the apply `first_batch_id` belongs to, as if
  // started with `joins`, so one undo of the latest apply takes both (the
  // folders of one `quillet-cli rename --recursive --apply`). Committed.
  void join_apply(std::int64_t batch_id, std::int64_t first_batch_id);
  // Journals a rename that happened and moves the file's index row, committed.
  void record_rename(std::int64_t batch_id, const std::string& old_path,
                     const std::string& new_path);
  // Crash-safe form of record_rename for callers that rename: journal the
  // rename before the file moves (committed, marked unfinished), then finish
  // or abandon it. A crash between the two never leaves a renamed file without
  // a row; the next History opened on the database settles the unfinished row
  // by what is on disk. Both forms record the renamed file's identity (device,
  // inode, size, times), so undo never moves a different file that took the
  // name since.
  std::int64_t begin_rename(std::int64_t batch_id, const std::string& old_path,
                            const std::string& new_path);
  void finish_rename(std::int64_t rename_id, const std::string& old_path,
                     const std::string& new_path);
  void abandon_rename(std::int64_t rename_id);
  // Journals the hidden copy that a move across devices writes for the begun
  // rename `rename_id`, committed, so that settling the row (at the next
  // open, or at an undo, once this process has ended) removes a copy an
  // interruption left. Throws SqliteError.
  void note_temporary(std::int64_t rename_id, const std::string& temp_path);
  // The same for a change of `path`'s extended attributes instead of its
  // name: journaled (pending) with the attributes before and after before
  // they are written, then finished with the tags written, which the search
  // index keeps for the file, or abandoned. Undone like a rename: the
  // attributes before are written back, provided the file is still the one
  // tagged. Throws SqliteError.
  std::int64_t begin_tagging(std::int64_t batch_id, const std::string& path,
                             const Attributes& before, const Attributes& after);
  void finish_tagging(std::int64_t rename_id, const std::string& path, const std::string& tags);

  std::vector<BatchInfo> list_batches(int limit = 20);
  std::optional<std::int64_t> latest_batch_id();
  std::optional<std::int64_t> latest_undoable_batch_id();
  bool has_undoable();
  // The batches of the apply that made the latest batch with renames to
  // revert, those with renames to revert, newest first; empty when none.
  std::vector<std::int64_t> latest_undoable_apply();
  // Reverts the batch's standing renames, newest first, then removes the
  // folders made for it that are left empty. Problems are values; an
  // operating-system error of a rename is thrown (util::OsError).
  UndoOutcome undo_batch(std::int64_t batch_id);
  // undo_batch for each batch in the order given, the outcomes summed.
  UndoOutcome undo_batches(const std::vector<std::int64_t>& batch_ids);
  // Which of these journal rows are undone.
  std::set<std::int64_t> undone_among(const std::vector<std::int64_t>& rename_ids);
  // Calls `on_reverted` after every undo through this History that reverted
  // at least one rename, on the undoing thread with no History lock held,
  // for as long as `owner` lives. Thread-safe.
  void add_revert_listener(std::weak_ptr<void> owner, std::function<void()> on_reverted);
  std::vector<RenameDetail> batch_renames(std::int64_t batch_id);
  // (true, nullopt) on success, (false, problem) otherwise. Undoing the last
  // step of a cycle of names (the rename from a set-aside name) also puts
  // its file back at the name it had, as settling does, never leaving it hidden.
  std::pair<bool, std::optional<std::string>> undo_rename(std::int64_t rename_id);
  void clear_all();

  // --- search index and analysis cache ---
  void index_file(const std::string& path, const std::string& kind, const std::string& content,
                  const std::string& profile = {}, const std::string& proposed = {},
                  const std::string& fields_json = {}, const std::string& sig = {},
                  Commit commit = Commit::Now);
  void commit();
  // Transactions committed so far by this History (a measure of disk syncs).
  std::uint64_t commit_count();
  std::optional<CachedAnalysis> cached_analysis(const std::string& path);
  // cached_analysis for each path, in order, read in one transaction.
  std::vector<std::optional<CachedAnalysis>> cached_analyses(const std::vector<std::string>& paths);
  std::int64_t cached_analysis_count(const std::string& folder);
  void note_move(const std::string& old_path, const std::string& new_path);
  std::optional<std::string> current_path(const std::string& path);
  std::int64_t index_count();
  // Changes whenever the index's rows may have changed since: written on
  // this connection, or committed by another one (another process).
  std::pair<std::uint64_t, std::int64_t> index_version();
  std::set<std::string> indexed_paths();
  // The rows of files under `folder` (at any depth), in index order: those
  // whose file is still there, or with FileCheck::None every row, for a
  // caller that asks about the files it uses itself.
  enum class FileCheck { Present, None };
  std::vector<IndexedFile> indexed_under(const std::string& folder,
                                         FileCheck check = FileCheck::Present);
  // The files directly in `folder` with a cached analysis that still have the
  // name they were analysed under (no rename moved them since) and are
  // there, in index order.
  std::vector<std::string> analysed_in_place(const std::string& folder);
  std::vector<std::string> indexed_folders();
  std::int64_t forget_folder(const std::string& folder);
  // Ranks rows by how many case-folded query terms occur in the file name,
  // proposed name, the tags Quillet wrote on the file and the content;
  // stale rows that match are deleted.
  std::vector<IndexedFile> search_files(const std::string& query, std::size_t limit = 200,
                                        const std::optional<std::string>& folder = std::nullopt);

private:
  // Which file a rename left at its new path: device and inode, with size,
  // modification and birth time to tell a reused inode from the same file.
  struct FileIdentity {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t btime_ns = 0; // 0 where the file system keeps no birth time
  };
  static std::optional<FileIdentity> identity_of(const std::string& path);
  static bool same_identity(const FileIdentity& recorded, const FileIdentity& now);

  struct Row {
    std::int64_t id;
    std::string old_path;
    std::string new_path;
    std::optional<FileIdentity> identity; // absent for rows written before it was kept
    bool tagging = false;                 // changed attributes, not the name
    std::string attrs_before;             // JSON, for a tagging
    std::string attrs_after;
  };
  static constexpr const char* ROW_COLUMNS =
      "id, old_path, new_path, file_dev, file_ino, file_size, file_mtime_ns, file_btime_ns, kind, "
      "attrs_before, attrs_after";
  // The column after ROW_COLUMNS in a query that reads more.
  static constexpr int AFTER_ROW_COLUMNS = 11;
  // Writes back the attributes of a tagging row; the problem, if any.
  std::optional<std::string> revert_tagging(const Row& row);
  // Sets the tags the search index keeps for `path`. Called with lock_ held.
  void store_index_tags(const std::string& path, const std::string& tags);
  static Row read_row(Statement& s);
  std::optional<std::string> revert(const Row& row);
  // Removes the folders made for the batch that are empty now, deepest first.
  void remove_empty_made_folders(std::int64_t batch_id);
  // Tells the listeners that renames were reverted.
  void notify_reverted();
  // Called with lock_ held.
  void store_identity(std::int64_t rename_id, const std::string& path);
  // Finishes or drops rows begun by a process that ended before finishing
  // them, by whether the file is at its new path, and removes the hidden copy
  // such a row journaled; then puts back the files such a process left set
  // aside (settle_set_aside). Rows of a process still running are left to it.
  // Called with lock_ held.
  void settle_unfinished();
  // Removes what an interrupted move across devices of row `rename_id` from
  // `source` to `target` left: its partial copy at `temp_path`, or the
  // finished copy at `target` when the source was never removed. Called
  // with lock_ held.
  static void remove_left_copy(std::int64_t rename_id, const std::string& source,
                               const std::string& target, const std::string& temp_path);
  // Settles the undos an ended process left moving a file back across
  // devices: the copy goes and the rename stays, or, when the file had
  // reached its old name and left the new one, the row is undone. Called
  // with lock_ held.
  void settle_interrupted_undos();
  // settle_unfinished in its own transaction, a failure logged, not thrown.
  // Called with lock_ held.
  void settle_before_undo();
  // A file an ended apply set aside in a cycle of names whose hop aside has
  // no later step goes back to its old name, after the later renames of its
  // batch that took that name are reverted. Called with lock_ held.
  void settle_set_aside();
  // Whether the process that journaled row `rename_id` is still running (an
  // apply under way in another process or another History of this one), or,
  // with `undo`, the process that is undoing it.
  bool owner_running(std::int64_t rename_id, bool undo = false);
  // The disk half of an undo: moves the row's file back when it still is the
  // one renamed and its old name is free; the problem otherwise. Takes no
  // lock; `on_temporary` is told of the hidden copy a move across devices
  // makes.
  static std::optional<std::string> move_back(const Row& row,
                                              const util::TemporaryNote& on_temporary = {});
  // Journals the hidden copy an undo of row `rename_id` writes, with this
  // process as the one undoing it. Takes the lock.
  void note_undo_copy(std::int64_t rename_id, const std::string& temp_path);
  // Runs `fn` in one transaction, committed, or rolled back when it throws.
  // Called with lock_ held.
  template <typename Fn> void transact(Fn&& fn);
  std::int64_t insert_rename(std::int64_t batch_id, const std::string& old_path,
                             const std::string& new_path, bool pending);
  // One integer read under the lock; nullopt for NULL.
  std::optional<std::int64_t> single_integer(const char* sql);
  // Moves the index row of `from` to `to`, replacing a stale row at `to`.
  void move_index_row(const std::string& from, const std::string& to);

  // A prepared statement kept for the connection's life, reset after each use.
  class CachedStatement {
  public:
    explicit CachedStatement(Statement& s) : s_(s) {}
    ~CachedStatement() { s_.reset(); }
    Statement* operator->() { return &s_; }
    Statement& get() { return s_; }

  private:
    Statement& s_;
  };
  // Called with lock_ held.
  CachedStatement cached(const char* sql);

  struct RevertListener {
    std::weak_ptr<void> owner;
    std::function<void()> on_reverted;
  };
  std::mutex listeners_lock_; // guards listeners_; never held while one is called
  std::vector<RevertListener> listeners_;
  std::mutex lock_; // guards db_, statements_, begun_, in_flight_ and every transaction
  Database db_;
  std::map<std::string, std::unique_ptr<Statement>> statements_;
  // Batch of each rename this History began and has not finished: another
  // process opening the database may settle such a row away while its rename
  // is still running (a long copy across devices), and finishing re-inserts it.
  std::map<std::int64_t, std::int64_t> begun_;
  // Rows this History's renames still depend on: those begun and not
  // finished, and the hops aside of files still set aside. Another History
  // of this process leaves them alone when it settles (owner_running).
  std::set<std::int64_t> in_flight_;
  void mark_in_flight(std::int64_t rename_id, bool in_flight); // called with lock_ held

  // Case-folded search text per path, refreshed when a row's indexed_at,
  // proposed name or tags change, so a query does not fold every row again.
  struct FoldedRow {
    double indexed_at;
    std::string proposed;
    std::string tags;
    std::string folded;
  };
  std::atomic<std::uint64_t> index_writes_{0}; // index rows written on this connection
  std::mutex search_cache_lock_; // guards search_cache_; taken before lock_, never while holding it
  std::map<std::string, FoldedRow> search_cache_;
};

// Path tests of the index, textual after normalising "//", "." and a trailing "/".
std::string normalize_path_text(const std::string& path);
bool path_is_under(const std::string& path, const std::string& folder);
bool path_is_directly_in(const std::string& path, const std::string& folder);

} // namespace quillet::journal
