#include "core/journal/history_open.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/config/app_dir.h"
#include "core/journal/sqlite_db.h"
#include "core/util/fs_ops.h"
#include "core/util/log.h"

namespace quillet::journal {

namespace fs = std::filesystem;

namespace {

// "20250314-093012" in UTC.
std::string stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// Moves the database and its companions to a name no earlier damaged copy
// has, and returns the database's new path.
fs::path move_aside(const fs::path& db) {
  const std::string base = db.string() + ".damaged-" + stamp_now();
  fs::path target = base;
  for (int n = 2; fs::exists(fs::symlink_status(target)); ++n) {
    target = base + "-" + std::to_string(n);
  }
  util::rename_no_replace(db, target);
  // The write-ahead log may hold the newest pages: it goes with the file,
  // under the name SQLite would look for beside the copy.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path companion = db.string() + suffix;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(companion, ec))) {
      util::rename_no_replace(companion, target.string() + suffix);
    }
  }
  return target;
}

} // namespace

OpenedHistory open_history(const std::optional<fs::path>& path) {
  const fs::path db = path ? *path : config::history_db_path();
  OpenedHistory out;
  try {
    out.history = std::make_shared<History>(db);
    return out;
  } catch (const SqliteError& e) {
    if (!e.damaged_file()) {
      throw;
    }
    util::logger("history")->warn("history: {} is damaged ({}); starting a new one", db.string(),
                                  e.what());
  }
  out.damaged_copy = move_aside(db);
  out.history = std::make_shared<History>(db);
  return out;
}

std::string damaged_history_text(const fs::path& damaged_copy) {
  return "The rename history could not be read, so a new one was started; the damaged file "
         "was kept as " +
         damaged_copy.string() + ".";
}

} // namespace quillet::journal
