#pragma once
// What the files of History share and no one else includes: the log, the
// clock, small file tests and the transaction the parts write through.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "core/journal/history.h"
#include "core/util/log.h"
#include "core/util/paths.h"

namespace quillet::journal::detail {

inline auto log() {
  return util::logger("history");
}

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline bool exists_at_all(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The kind of a row that changed a file's tags rather than its name.
inline constexpr const char* TAGGING = "tags";

// Whether `path` is a name a file is set aside under while a cycle of
// names turns.
inline bool is_set_aside_name(const std::string& path) {
  return util::last_component(path).rfind(SET_ASIDE_PREFIX, 0) == 0;
}

// The attributes a row recorded as JSON; empty when the text is not an
// object.
Attributes attributes_from(const std::string& text);

} // namespace quillet::journal::detail

namespace quillet::journal {

template <typename Fn> void History::transact(Fn&& fn) {
  db_.begin();
  try {
    fn();
    db_.commit();
  } catch (...) {
    db_.rollback();
    throw;
  }
}

} // namespace quillet::journal
