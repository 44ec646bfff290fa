// The search index: one row per analysed file in search_index, keyed by its
// path. The same row holds the file's analysis for the cache
// (history_cache.cc). A rename or a reported move carries the row to the new
// path instead of indexing the file again.
//
// Search is plain term matching: the query is split at white space and each
// term case-folded; a row scores one for each term found in the case-folded
// text "file name, proposed name, tags, content". The folded text is kept in memory
// per path and made again only when the row's indexed_at, proposed name or tags
// changed, so a query folds only the rows written since the last one. Rows
// whose file is gone are deleted as a search finds them.

#include "core/journal/history.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "core/journal/history_detail.h"
#include "core/util/paths.h"
#include "core/util/unicode.h"

namespace quillet::journal {

namespace fs = std::filesystem;

using detail::exists_following_links;
using detail::now_seconds;
using util::last_component;

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!part.empty() && part != ".") {
        out.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(path[i]);
    }
  }
  return out;
}

IndexedFile read_indexed(Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.real(3), s.text(4), s.text(5)};
}

// The component of `path` that starts at or after `at` (empty parts and "."
// skipped), moving `at` past it; empty when there is none left.
std::string_view next_component(std::string_view path, std::size_t& at) {
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") {
      return part;
    }
  }
  return {};
}

} // namespace

std::string normalize_path_text(const std::string& path) {
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  auto parts = components(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i ? "/" : "") + parts[i];
  }
  return out;
}

// Called for every index row a folder's search or listing looks at, so it
// compares the components in place.
bool path_is_under(const std::string& path, const std::string& folder) {
  bool path_abs = !path.empty() && path[0] == '/';
  bool folder_abs = !folder.empty() && folder[0] == '/';
  if (path_abs != folder_abs) {
    return false;
  }
  std::size_t p = 0;
  std::size_t f = 0;
  for (;;) {
    const std::string_view part = next_component(folder, f);
    if (part.empty()) {
      return true;
    }
    if (next_component(path, p) != part) {
      return false;
    }
  }
}

bool path_is_directly_in(const std::string& path, const std::string& folder) {
  std::string normalized = normalize_path_text(path);
  auto slash = normalized.rfind('/');
  std::string parent = slash == std::string::npos ? "" : normalized.substr(0, slash);
  if (slash == 0) {
    parent = "/";
  }
  return parent == normalize_path_text(folder);
}

void History::move_index_row(const std::string& from, const std::string& to) {
  if (from == to) {
    return;
  }
  {
    auto has = cached("SELECT 1 FROM search_index WHERE path = ?");
    has->bind(1, from);
    if (!has->step()) {
      return;
    }
  }
  ++index_writes_;
  cached("DELETE FROM search_index WHERE path = ?")->bind(1, to).run();
  cached("UPDATE search_index SET path = ? WHERE path = ?")->bind(1, to).bind(2, from).run();
}

void History::index_file(const std::string& path, const std::string& kind,
                         const std::string& content, const std::string& profile,
                         const std::string& proposed, const std::string& fields_json,
                         const std::string& sig, Commit commit) {
  std::lock_guard lock(lock_);
  db_.begin();
  // REPLACE deletes the path's row and inserts it anew, at the end of table order.
  ++index_writes_;
  // The tags written on the file stay with it when it is analysed again.
  cached("INSERT OR REPLACE INTO search_index (path, kind, content, profile, indexed_at, "
         "proposed, fields_json, sig, analysed_name, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
         "?8, ?9, COALESCE((SELECT tags FROM search_index WHERE path = ?1), ''))")
      ->bind(1, path)
      .bind(2, kind)
      .bind(3, util::take(content, INDEX_CONTENT_CHARS))
      .bind(4, profile)
      .bind(5, now_seconds())
      .bind(6, proposed)
      .bind(7, fields_json)
      .bind(8, sig)
      .bind(9, last_component(path))
      .run();
  if (commit == Commit::Now) {
    db_.commit();
  }
}

std::int64_t History::index_count() {
  return single_integer("SELECT COUNT(*) FROM search_index").value_or(0);
}

std::pair<std::uint64_t, std::int64_t> History::index_version() {
  // data_version moves when another connection commits; this connection's
  // own writes are counted as they are made.
  return {index_writes_.load(), single_integer("PRAGMA data_version").value_or(-1)};
}

std::set<std::string> History::indexed_paths() {
  std::lock_guard lock(lock_);
  Statement s = db_.prepare("SELECT path FROM search_index");
  std::set<std::string> out;
  while (s.step()) {
    out.insert(s.text(0));
  }
  db_.commit();
  return out;
}

std::vector<IndexedFile> History::indexed_under(const std::string& folder, FileCheck check) {
  std::vector<IndexedFile> rows;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare(
        "SELECT path, kind, content, indexed_at, proposed, tags FROM search_index ORDER BY rowid");
    while (s.step()) {
      std::string path = s.text(0);
      if (path_is_under(path, folder)) {
        rows.push_back(read_indexed(s));
      }
    }
    db_.commit();
  }
  if (check == FileCheck::Present) {
    std::erase_if(rows, [](const IndexedFile& f) { return !exists_following_links(f.path); });
  }
  return rows;
}

std::vector<std::string> History::indexed_folders() {
  std::vector<std::pair<std::string, double>> rows;
  {
    std::lock_guard lock(lock_);
    Statement s = db_.prepare("SELECT path, indexed_at FROM search_index ORDER BY rowid");
    while (s.step()) {
      rows.emplace_back(s.text(0), s.real(1));
    }
    db_.commit();
  }
  struct Group {
    std::string folder;
    double latest;
  };
  std::map<std::string, Group> groups;
  std::vector<std::string> order;
  // Rows of one folder mostly come together: its name is folded and looked
  // up once for the run of them.
  std::string folder;
  auto group = groups.end();
  for (const auto& [path, at] : rows) {
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
      continue;
    }
    const std::string_view parent(path.data(), slash == 0 ? 1 : slash);
    if (group == groups.end() || parent != folder) {
      folder.assign(parent);
      std::string key = util::case_fold(folder);
      group = groups.find(key);
      if (group == groups.end()) {
        group = groups.emplace(key, Group{folder, at}).first;
        order.push_back(std::move(key));
        continue;
      }
    }
    if (at > group->second.latest) {
      group->second = {folder, at};
    }
  }
  std::vector<Group> sorted;
  for (const auto& key : order) {
    sorted.push_back(groups[key]);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Group& a, const Group& b) { return a.latest > b.latest; });
  std::vector<std::string> out;
  for (const auto& g : sorted) {
    std::error_code ec;
    if (fs::is_directory(g.folder, ec)) {
      out.push_back(g.folder);
    }
  }
  return out;
}

std::int64_t History::forget_folder(const std::string& folder) {
  std::lock_guard lock(lock_);
  db_.begin();
  std::vector<std::string> doomed;
  Statement s = db_.prepare("SELECT path FROM search_index");
  while (s.step()) {
    std::string path = s.text(0);
    if (path_is_directly_in(path, folder)) {
      doomed.push_back(path);
    }
  }
  ++index_writes_;
  Statement del = db_.prepare("DELETE FROM search_index WHERE path = ?");
  for (const auto& path : doomed) {
    del.reset();
    del.bind(1, path).run();
  }
  db_.commit();
  return static_cast<std::int64_t>(doomed.size());
}

std::vector<IndexedFile> History::search_files(const std::string& query, std::size_t limit,
                                               const std::optional<std::string>& folder) {
  std::vector<std::string> terms;
  {
    std::string term;
    for (char32_t c : util::to_code_points(util::sanitize_utf8(query))) {
      if (util::is_white_space(c)) {
        if (!term.empty()) {
          terms.push_back(util::case_fold(term));
        }
        term.clear();
      } else {
        util::append_code_point(term, c);
      }
    }
    if (!term.empty()) {
      terms.push_back(util::case_fold(term));
    }
  }
  if (terms.empty()) {
    return {};
  }

  struct Meta {
    std::string path;
    std::string kind;
    double indexed_at;
    std::string proposed;
    std::optional<std::string> content; // read only when the folded text is not cached
    std::string tags;
  };
  std::vector<Meta> metas;
  {
    std::lock_guard cache_lock(search_cache_lock_);
    std::lock_guard lock(lock_);
    Statement s = db_.prepare(
        "SELECT path, kind, indexed_at, proposed, tags FROM search_index ORDER BY rowid");
    Statement content = db_.prepare("SELECT content FROM search_index WHERE path = ?");
    while (s.step()) {
      Meta m{s.text(0), s.text(1), s.real(2), s.text(3), std::nullopt, s.text(4)};
      if (folder && !path_is_under(m.path, *folder)) {
        continue;
      }
      auto cached = search_cache_.find(m.path);
      if (cached == search_cache_.end() || cached->second.indexed_at != m.indexed_at ||
          cached->second.proposed != m.proposed || cached->second.tags != m.tags) {
        content.reset();
        content.bind(1, m.path);
        m.content = content.step() ? content.text(0) : std::string();
      }
      metas.push_back(std::move(m));
    }
    db_.commit();
  }

  struct Hit {
    std::size_t meta;
    int score;
  };
  std::vector<Hit> hits;
  {
    std::lock_guard cache_lock(search_cache_lock_);
    for (std::size_t i = 0; i < metas.size(); ++i) {
      Meta& m = metas[i];
      if (m.content) {
        search_cache_[m.path] = {m.indexed_at, m.proposed, m.tags,
                                 util::case_fold(last_component(m.path) + " " + m.proposed + " " +
                                                 m.tags + " " + *m.content)};
      }
      const std::string& text = search_cache_[m.path].folded;
      int score = 0;
      for (const auto& t : terms) {
        score += text.find(t) != std::string::npos ? 1 : 0;
      }
      if (score > 0) {
        hits.push_back({i, score});
      }
    }
  }

  std::vector<std::string> stale;
  std::erase_if(hits, [&](const Hit& h) {
    if (exists_following_links(metas[h.meta].path)) {
      return false;
    }
    stale.push_back(metas[h.meta].path);
    return true;
  });
  for (const auto& path : stale) {
    std::lock_guard lock(lock_);
    db_.begin();
    ++index_writes_;
    db_.prepare("DELETE FROM search_index WHERE path = ?").bind(1, path).run();
    db_.commit();
  }
  if (!stale.empty()) {
    std::lock_guard cache_lock(search_cache_lock_);
    for (const auto& path : stale) {
      search_cache_.erase(path);
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (a.score != b.score) {
      return a.score > b.score;
    }
    return metas[a.meta].indexed_at > metas[b.meta].indexed_at;
  });
  if (hits.size() > limit) {
    hits.resize(limit);
  }
  std::vector<IndexedFile> out;
  std::lock_guard lock(lock_);
  Statement read_content = db_.prepare("SELECT content FROM search_index WHERE path = ?");
  for (const auto& h : hits) {
    const Meta& m = metas[h.meta];
    std::string content;
    if (m.content) {
      content = *m.content;
    } else {
      read_content.reset();
      read_content.bind(1, m.path);
      content = read_content.step() ? read_content.text(0) : std::string();
    }
    out.push_back({m.path, m.kind, content, m.indexed_at, m.proposed, m.tags});
  }
  db_.commit();
  return out;
}

} // namespace quillet::journal
