// The analysis cache, read from the index's own rows: the profile, the
// model's fields (fields_json) and a signature (sig) stored with each file.
//
// History keeps the signature as opaque text. The engine makes it from the
// profile's fingerprint, the file's size and modification time, and the
// settings and instruction that shape a reply, and reuses a cached analysis
// only when the signature it makes for the file as it is now equals the
// stored one: an edited file or a changed setting misses the cache. The file's name when it
// was analysed (analysed_name) stays with the row through renames, so a row
// whose path still ends in it is a file left where and as it was analysed.

#include "core/journal/history.h"

#include "core/journal/history_detail.h"
#include "core/util/paths.h"

namespace quillet::journal {

using detail::exists_following_links;
using util::last_component;

std::optional<CachedAnalysis> History::cached_analysis(const std::string& path) {
  std::lock_guard lock(lock_);
  std::optional<CachedAnalysis> out;
  {
    auto s =
        cached("SELECT profile, kind, content, fields_json, sig FROM search_index WHERE path = ?");
    s->bind(1, path);
    if (s->step()) {
      out = CachedAnalysis{s->text(0), s->text(1), s->text(2), s->text(3), s->text(4)};
    }
  }
  db_.commit();
  return out;
}

std::vector<std::optional<CachedAnalysis>>
History::cached_analyses(const std::vector<std::string>& paths) {
  std::vector<std::optional<CachedAnalysis>> out(paths.size());
  std::lock_guard lock(lock_);
  // One read transaction for all lookups, instead of one per statement. A
  // transaction already open (deferred index rows) is read within and left open.
  const bool own = !db_.in_transaction();
  db_.begin_read();
  {
    auto s =
        cached("SELECT profile, kind, content, fields_json, sig FROM search_index WHERE path = ?");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      s->reset();
      s->bind(1, paths[i]);
      if (s->step()) {
        out[i] = CachedAnalysis{s->text(0), s->text(1), s->text(2), s->text(3), s->text(4)};
      }
    }
  }
  if (own) {
    // Nothing was written: ending the read needs no commit, and no disk sync.
    db_.rollback();
  }
  return out;
}

std::int64_t History::cached_analysis_count(const std::string& folder) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT path FROM search_index WHERE fields_json != ''");
    while (s.step()) {
      paths.push_back(s.text(0));
    }
    db_.commit();
  }
  std::int64_t count = 0;
  for (const auto& p : paths) {
    if (path_is_directly_in(p, folder) && exists_following_links(p)) {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> History::analysed_in_place(const std::string& folder) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT path, analysed_name FROM search_index "
                              "WHERE fields_json != '' AND analysed_name != '' ORDER BY rowid");
    while (s.step()) {
      std::string path = s.text(0);
      if (path_is_directly_in(path, folder) && last_component(path) == s.text(1)) {
        out.push_back(std::move(path));
      }
    }
    db_.commit();
  }
  std::erase_if(out, [](const std::string& path) { return !exists_following_links(path); });
  return out;
}

} // namespace quillet::journal
