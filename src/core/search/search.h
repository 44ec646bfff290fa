#pragma once
// One search of a folder: new files read with the model first, then the
// rows ranked by embeddings, judged by the model, or found by their words,
// and the files the model never read looked into without it. What the
// search finds and how far it is arrives as typed events.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/settings.h"
#include "core/engine/engine.h"
#include "core/engine/file_run.h"
#include "core/journal/history.h"

namespace quillet::search {

// How far the search is.
struct Progress {
  enum class Step {
    ReadingNew,   // the model reads the folder's new files
    Embedding,    // new texts are embedded
    Judging,      // the model judges the rows (no counts)
    ReadingLocal, // files the model never read are read without it
  };
  Step step = Step::Judging;
  std::size_t done = 0;
  std::size_t total = 0;
};

// Why a file is a result.
enum class Reason {
  Embedding, // close to the query by embeddings
  Judge,     // the model judged it relevant
  EveryWord, // its indexed text holds every word of the query
  Keyword,   // its name or text holds a word of the query
};

struct Match {
  journal::IndexedFile file;
  Reason reason = Reason::Keyword;
  std::optional<double> score; // the similarity, for embeddings
};

// Files found together; a file is found once per search.
struct Matches {
  std::vector<Match> matches;
};

struct End {
  enum class Ending {
    NoFiles, // the folder holds no file to search
    Stopped, // stopped while new files were read, before any search
    Searched,
  };
  Ending ending = Ending::Searched;
  std::string mode;                  // how the rows were searched; "" unless Searched
  std::optional<std::size_t> unread; // keyword search: files it could not look into
  bool stopped = false;              // the stop was asked before the end
  std::size_t count = 0;             // files found
  std::vector<std::string> files;    // the folder's files, private ones left out
};

using Event = std::variant<Progress, Matches, End>;

using RowList = std::shared_ptr<const std::vector<journal::IndexedFile>>;

// The index rows under one folder, whether or not their files are still
// there. The last folder's rows are kept while the index has not changed:
// searching one folder again reads none of them again. Thread-safe.
class FolderRows {
public:
  RowList get(journal::History& history, const std::string& folder);

private:
  std::mutex lock_; // guards the three below
  std::string folder_;
  std::pair<std::uint64_t, std::int64_t> version_;
  RowList rows_;
};

struct Request {
  std::string folder;
  std::string query; // trimmed, not empty
};

struct Sources {
  journal::History* history = nullptr;
  // The model's engine; null when no model server answers (keywords then).
  std::shared_ptr<engine::Engine> engine;
  // One snapshot of the settings for the whole search.
  std::shared_ptr<const config::Settings> live;
  // The choices new files are read with; the saved defaults when null.
  engine::SharedRunOptions run;
  engine::RunPacing* pacing = nullptr;
  FolderRows* rows = nullptr; // a cache of its own per search when null
};

// Most results a keyword search returns.
inline constexpr std::size_t KEYWORD_LIMIT = 200;

// Runs one search on the calling thread; `on_event` is called there, the
// last call an End. Polls `stopped` between steps, files and parts. Throws
// what the index, the engine or the embedding server throws.
void run(const Request& request, const Sources& sources, const engine::StopFn& stopped,
         const std::function<void(Event)>& on_event);

// The files of a folder the index has not read, read without the model.
struct LocalRead {
  std::vector<journal::IndexedFile> matches; // most query terms first, then listing order
  std::size_t unreadable = 0;                // files only the model could read, or none could
};

// Reads `files` as far as that needs no model (text, PDF text, Office,
// e-mail) and keeps those whose name or text hold any of the query's terms,
// case-folded, as the index's keyword search does. Nothing is written to the
// index. Stops between files when `stopped`.
LocalRead read_locally(const std::vector<std::string>& files, const std::string& query,
                       const engine::StopFn& stopped,
                       const std::function<void(std::size_t done, std::size_t total)>& progress);

} // namespace quillet::search
