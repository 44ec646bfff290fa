#pragma once
// The Search page bridge: folder readiness, folders already read, saved
// searches, the search worker (which runs search::run and turns its events
// into pushes and result rows) and the file actions on result rows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/journal/history.h"
#include "core/search/search.h"
#include "core/util/owned_thread.h"
#include "shell/bridges/page_bridge.h"

namespace quillet::shell {

// Why a file holding every word of `query` is a result: "contains “telekom”",
// "contains “gas” and “march”".
std::string contains_reason(const std::string& query);

// A window of `content` around the first query term that occurs in it:
// white space collapsed, `width` characters starting a third of the width
// before the term, "…" where text was cut off.
std::string search_snippet(const std::string& content, const std::string& query,
                           std::size_t width = 110);

// "people", "no_people" or "" from the attribute line of an image row's
// content; never guessed from other text.
std::string people_facet(const std::string& kind, const std::string& content);

// A similarity as a whole percentage: clamped to [0, 1], times 100, rounded
// half to even.
int score_percent(double similarity);

class SearchApi : public PageBridge {
public:
  SearchApi(BridgeContext context, PagePushFn push);
  // Runs shutdown().
  ~SearchApi() override;
  std::vector<std::pair<std::string, Operation>> operations() override;

  Json bootstrap();
  // {state "none"|"empty"|"ready"|"new", text, total, new[, read]}.
  Json folder_hint(const std::string& folder);
  // The first 8 folders already read, as chips {path, name}.
  Json indexed_folders();
  Json forget_folder(const std::string& folder);
  // The folder chooser at `start` (home when empty); "" when cancelled.
  std::string choose_folder(const std::string& start);
  Json saved_searches();
  Json save_search(const std::string& name, const std::string& folder, const std::string& query);
  Json delete_search(const std::string& name);

  // Starts the "search" worker and answers at once; everything else arrives
  // as pushed events. Refused while a search runs. Thread-safe.
  Json search(const std::string& folder, const std::string& query);
  // Asks the running search to stop; always ok. Thread-safe.
  Json stop_search();

  Json thumb(const std::string& path);
  Json reveal(const std::string& path);
  Json open_file(const std::string& path);
  Json quick_look(const std::string& path);
  Json copy_path(const std::string& path);
  // Moves the file into a folder the user picks, never replacing a file
  // there; the index row and the journal follow it.
  Json move_to(const std::string& path);
  Json trash(const std::string& path);
  // Where files renamed through the app live now: {updates: [...]}.
  Json refresh_stale(const std::vector<std::string>& paths);

  // Stops the worker and waits for it (a model reply in flight is
  // abandoned); later searches are refused. Harmless to call again.
  void shutdown();
  // True while a search worker runs.
  bool searching() const { return running_; }

private:
  void run(const std::string& folder, const std::string& query);
  // The folder hint for the folder's scanned files and the indexed paths.
  Json hint_of(const std::vector<std::string>& files, const std::set<std::string>& indexed) const;
  Json result_row(const journal::IndexedFile& file, const std::string& query, const char* reason,
                  std::optional<double> score) const;
  // The typed events of a search as pushes.
  static Json progress_push(const search::Progress& progress);
  void push_match(const search::Matches& found, const std::string& query);
  void push_end(const search::End& end);

  BridgeContext ctx_;
  PagePushFn push_;

  search::FolderRows rows_; // the last folder's rows, kept across searches

  std::mutex worker_lock_; // guards worker_ and makes test-and-start of a search one step
  util::OwnedThread worker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> shutting_down_{false};
};

} // namespace quillet::shell
