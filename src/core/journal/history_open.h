#pragma once
// Opening History at start, where a damaged history.db must not end the
// start: the damaged file is kept beside it and a new one begins.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/journal/history.h"

namespace quillet::journal {

struct OpenedHistory {
  std::shared_ptr<History> history;
  // Where a damaged database was moved; absent when none was.
  std::optional<std::filesystem::path> damaged_copy;
};

// Opens History at `path` (default ~/.corvane/history.db). When SQLite finds
// the file is no database or a damaged one, moves it and its -wal and -shm
// files aside to "history.db.damaged-{stamp}" (kept, never deleted) and opens
// a new one. Throws SqliteError for every other failure, and util::OsError
// when the damaged file cannot be moved.
OpenedHistory open_history(const std::optional<std::filesystem::path>& path = std::nullopt);

// The sentence that tells the user a damaged history was replaced.
std::string damaged_history_text(const std::filesystem::path& damaged_copy);

} // namespace quillet::journal
