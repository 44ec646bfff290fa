#pragma once
// The History page bridge: applied rename batches from the journal, newest
// first, undo of a batch or of one file, export of the whole journal as CSV
// or JSON into the user's download folder, and clearing the journal. Holds
// no state of its own: every answer is read fresh from the shared History.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/bridges/page_bridge.h"

namespace quillet::shell {

// The user's download folder: XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs
// ("$HOME/…" or an absolute path), ~/Downloads when none is set. Never
// created here.
std::filesystem::path download_dir();

// One journal rename as exported, in export order.
struct ExportRecord {
  std::int64_t batch = 0;
  std::string when;
  std::string folder;
  std::string profile;
  std::string old_name;
  std::string new_name;
  bool undone = false;
};

// The export texts. CSV: a header line, fields quoted only when they hold a
// comma, a double quote, CR or LF, every line ending in CR LF. JSON: an array
// indented by two, every non-ASCII character \u-escaped, no final line feed.
std::string export_csv(const std::vector<ExportRecord>& records);
std::string export_json(const std::vector<ExportRecord>& records);

// Local time as "%Y-%m-%d %H:%M".
std::string local_minute(double epoch_seconds);

class HistoryApi : public PageBridge {
public:
  explicit HistoryApi(BridgeContext context);
  std::vector<std::pair<std::string, Operation>> operations() override;

  Json bootstrap();
  // The newest 50 batches as page rows.
  Json batches();
  Json renames(std::int64_t batch_id);
  // Reverts the batch's standing renames. Throws util::OsError when a file
  // cannot be renamed back.
  Json undo(std::int64_t batch_id);
  Json undo_one(std::int64_t rename_id, std::int64_t batch_id);
  // Writes quillet-history-{stamp}.{csv|json} into the download folder and
  // reveals it; a write failure is reported in the answer.
  Json export_history(const std::string& format);
  // Asks first; clears the journal when the user agrees.
  Json clear_all();

private:
  BridgeContext ctx_;
};

} // namespace quillet::shell
