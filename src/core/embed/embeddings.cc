#include "core/embed/embeddings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/config/app_dir.h"
#include "core/model/http_client.h"
#include "core/util/hashing.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/owned_thread.h"
#include "core/util/unicode.h"

namespace quillet::embed {

using nlohmann::json;

struct CachedRow {
  std::string hash;
  std::size_t offset; // into the file's arena
  std::size_t dims;
};

namespace {

auto log() {
  return util::logger("embed");
}

// An embedding server's replies: a batch of vectors is a few megabytes and
// nests three levels.
const util::JsonLimits REPLY_LIMITS{64u << 20, 64};

// Input made only of slashes comes back empty, which ollama_base then replaces with the default.
std::string strip_slashes(std::string u) {
  while (!u.empty() && u.back() == '/') {
    u.pop_back();
  }
  return u;
}

// Committed vectors of each database file, shared by the stores of one
// process: a search reuses what the last one read or wrote.
// Vectors live end to end in one arena per file, in the order they were
// stored, so a ranking pass streams through memory like a plain array.
// A path's row is never erased, only rewritten in place, so a pointer to it
// stays valid, and says what a fresh lookup of the path would.
struct VectorCache {
  std::mutex lock; // guards files
  using Row = CachedRow;
  struct File {
    bool loaded = false;
    std::vector<float> arena;
    std::unordered_map<std::string, Row> rows;

    // Records or replaces the vector of `path`; the caller holds the cache lock. Appending can
    // reallocate the arena, so rows keep offsets rather than pointers, and no pointer into the
    // arena may be kept once the lock is released.
    void store(const std::string& path, const std::string& hash, const Vector& v) {
      auto it = rows.find(path);
      // A vector of unchanged length overwrites its old place, so re-embedding edited files with
      // the same model does not grow the arena.
      if (it != rows.end() && it->second.dims == v.size()) {
        std::copy(v.begin(), v.end(),
                  arena.begin() + static_cast<std::ptrdiff_t>(it->second.offset));
        it->second.hash = hash;
        return;
      }
      // The offset is the arena size before the append, so this must precede the insert: with 2048
      // floats stored, a new vector of 1024 starts at 2048 and the next one at 3072.
      rows[path] = {hash, arena.size(), v.size()};
      arena.insert(arena.end(), v.begin(), v.end());
    }
  };
  std::map<std::string, File> files;
};

VectorCache& cache() {
  // Built at first use and kept until the process ends, so vectors outlive the store that loaded
  // them.
  static VectorCache c;
  return c;
}

// Items per thread below which hashing and looking up more items on more
// threads costs more than it saves.
constexpr std::size_t PART_ITEMS = 4096;
constexpr std::size_t MAX_PARTS = 4;

// Calls part(begin, end) for consecutive ranges that cover [0, n), on up to
// MAX_PARTS threads (the calling one among them) when n is large; returns
// once every part is done, rethrowing the first part's exception.
void in_parts(std::size_t n, const std::function<void(std::size_t, std::size_t)>& part) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::clamp<std::size_t>(n / PART_ITEMS, 1, std::min(MAX_PARTS, cores));
  if (parts == 1) {
    part(0, n);
    return;
  }
  const std::size_t size = (n + parts - 1) / parts;
  std::vector<std::exception_ptr> errors(parts);
  const auto run = [&](std::size_t k) {
    try {
      part(std::min(n, k * size), std::min(n, (k + 1) * size));
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  {
    std::vector<util::OwnedThread> helpers;
    std::size_t k = 1;
    try {
      for (; k < parts; ++k) {
        helpers.emplace_back("embed-part", [&run, k] { run(k); });
      }
    } catch (const std::system_error&) {
      // No thread to spare: the rest runs here.
    }
    for (std::size_t rest = k; rest < parts; ++rest) {
      run(rest);
    }
    run(0);
  } // joins the helpers
  for (const auto& error : errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
}

} // namespace

double dot_product(const float* x, const float* y, std::size_t n) {
  // Four running sums break the chain of dependent additions, so the loop
  // runs at the speed of the loads rather than of the adder's latency.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t k = 0;
  // With n = 10, two rounds cover indices 0 to 7 and the loop below adds 8 and 9 to the first sum.
  // Each product is widened to double first, which limits rounding error over long vectors.
  for (; k + 4 <= n; k += 4) {
    s0 += static_cast<double>(x[k]) * static_cast<double>(y[k]);
    s1 += static_cast<double>(x[k + 1]) * static_cast<double>(y[k + 1]);
    s2 += static_cast<double>(x[k + 2]) * static_cast<double>(y[k + 2]);
    s3 += static_cast<double>(x[k + 3]) * static_cast<double>(y[k + 3]);
  }
  for (; k < n; ++k) {
    s0 += static_cast<double>(x[k]) * static_cast<double>(y[k]);
  }
  return (s0 + s1) + (s2 + s3);
}

// Reduces a configured address to the server root, because this code appends /api/... paths
// itself. For example "host/v1/" loses its slash, then "/v1", and gives "host"; an address with
// nothing left falls back to the default.
std::string ollama_base(const std::string& url) {
  std::string u = strip_slashes(url.empty() ? DEFAULT_OLLAMA_BASE : url);
  if (u.size() >= 3 && u.compare(u.size() - 3, 3, "/v1") == 0) {
    u = strip_slashes(u.substr(0, u.size() - 3));
  }
  return u.empty() ? DEFAULT_OLLAMA_BASE : u;
}

std::string searchable_text(const journal::IndexedFile& item) {
  std::string text;
  text.reserve(item.proposed.size() + 1 + item.tags.size() + 1 + item.content.size());
  text = item.proposed;
  std::replace(text.begin(), text.end(), '-', ' ');
  // The tags written on a file are the user's words for it as much as its name.
  if (!item.tags.empty()) {
    text += '\n';
    text += item.tags;
  }
  text += '\n';
  text += item.content;
  return util::take(text, EMBED_MAX_TEXT);
}

std::string text_hash(const std::string& text) {
  return util::sha1_hex(text);
}

// Scales to length 1, so that the dot product of two results is their cosine similarity: {3, 4}
// has length 5 and becomes {0.6, 0.8}. A zero vector is returned as it is, since dividing by its
// length would give NaN.
Vector normalize(Vector v) {
  double sum = 0;
  for (float x : v) {
    sum += static_cast<double>(x) * x;
  }
  const double length = std::sqrt(sum);
  if (length == 0) {
    return v;
  }
  for (float& x : v) {
    x = static_cast<float>(x / length);
  }
  return v;
}

// Writes each float as four bytes, lowest first, whatever the machine's byte order, so 1.0 (bits
// 0x3F800000) is stored as 00 00 80 3F. blob_to_vector must mirror this.
std::string vector_to_blob(const Vector& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) {
      out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

Vector blob_to_vector(const std::string& blob) {
  // Integer division ignores an incomplete last float: 10 bytes give two values.
  Vector v(blob.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      // The step through unsigned char prevents sign extension; a byte of 0x80 or more would
      // otherwise set the higher bits as well.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    }
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

Embedder::Embedder(const std::string& base, std::string model, double timeout)
    : base_(ollama_base(base)), model_(std::move(model)), timeout_(timeout) {}

// Sends the texts in one request and returns the rows in reply order, which rank pairs with its
// texts by position. The result can be shorter than the input, so callers must check its size.
// Malformed replies, including non-numeric vector elements, throw.
std::vector<Vector> Embedder::embed(const std::vector<std::string>& texts) const {
  model::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/api/embed";
  request.headers = {"Content-Type: application/json"};
  // The replace handler turns invalid UTF-8 into the replacement character; by default dump would
  // throw, and one odd file text would fail the whole batch.
  request.body = json{{"model", model_}, {"input", texts}}.dump(-1, ' ', false,
                                                                json::error_handler_t::replace);
  request.timeout_seconds = timeout_;
  json reply = util::parse_json_text(model::http_request(request).body, REPLY_LIMITS);
  if (!reply.is_object() || !reply.contains("embeddings") || !reply["embeddings"].is_array()) {
    throw std::runtime_error("embedding reply without embeddings");
  }
  std::vector<Vector> out;
  for (const auto& row : reply["embeddings"]) {
    Vector v;
    for (const auto& x : row) {
      v.push_back(x.get<float>());
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Embeds a real word instead of only contacting the server, so a missing model that makes the
// request fail is noticed too.
bool Embedder::available() const {
  try {
    embed({"ping"});
    return true;
  } catch (const std::exception& e) {
    log()->info("embeddings unavailable ({}): {}", model_, e.what());
    return false;
  }
}

// nullopt means that the request or the parsing failed, while an empty list means that the server
// answered without naming models.
std::optional<std::vector<std::string>> Embedder::list_models() const {
  try {
    model::HttpRequest request;
    request.url = base_ + "/api/tags";
    request.timeout_seconds = timeout_;
    json reply = util::parse_json_text(model::http_request(request).body, REPLY_LIMITS);
    if (!reply.is_object()) {
      throw std::runtime_error("not an object");
    }
    std::vector<std::string> names;
    if (reply.contains("models") && reply["models"].is_array()) {
      for (const auto& m : reply["models"]) {
        names.push_back(m.is_object() && m.contains("name") && m["name"].is_string()
                            ? m["name"].get<std::string>()
                            : std::string());
      }
    }
    return names;
  } catch (const std::exception& e) {
    log()->info("ollama /api/tags unreachable at {}: {}", base_, e.what());
    return std::nullopt;
  }
}

bool Embedder::is_pulled(const std::optional<std::vector<std::string>>& models) const {
  // A list passed in, even an empty one, is used without asking the server again.
  auto names = models ? models : list_models();
  if (!names || names->empty()) {
    return false;
  }
  // Compares the part before the colon, so a model set as "name" is found when the server lists
  // "name:latest". Without a colon, find gives npos and substr keeps the whole name.
  const std::string base = model_.substr(0, model_.find(':'));
  for (const auto& name : *names) {
    if (name == model_ || name.substr(0, name.find(':')) == base) {
      return true;
    }
  }
  return false;
}

EmbedStore::EmbedStore(const std::optional<std::filesystem::path>& path)
    : path_(path ? *path : config::embeddings_db_path()) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  db_ = std::make_unique<journal::Database>(path_);
  db_->exec("CREATE TABLE IF NOT EXISTS embeddings (path TEXT PRIMARY KEY, texthash TEXT, "
            "model TEXT, vec BLOB)");
  db_->commit();
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& file = c.files[path_.string()];
  // Only the first store opened on this path reads the table; later ones in the process reuse the
  // cached rows. `loaded` is set after the last row, so a load that throws is attempted again by
  // the next store.
  if (!file.loaded) {
    journal::Statement count = db_->prepare("SELECT COUNT(*), MAX(LENGTH(vec)) FROM embeddings");
    if (count.step()) {
      // Sizes the arena once from the row count and the longest blob at 4 bytes per float: 1000
      // rows of up to 4096 bytes reserve 1000 * 1024 floats. An empty table multiplies by 0.
      file.arena.reserve(static_cast<std::size_t>(count.integer(0) * (count.integer(1) / 4)));
    }
    journal::Statement s = db_->prepare("SELECT path, texthash, vec FROM embeddings");
    while (s.step()) {
      file.store(s.text(0), s.text(1), blob_to_vector(s.text(2)));
    }
    file.loaded = true;
  }
}

EmbedStore::~EmbedStore() {
  close();
}

std::optional<std::pair<std::string, std::shared_ptr<const Vector>>>
EmbedStore::get(const std::string& path) {
  // Searched from the back, so the latest put for a path wins over earlier ones and over the
  // committed row.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->first == path) {
      return std::make_pair(it->second.hash, it->second.vector);
    }
  }
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& file = c.files[path_.string()];
  auto it = file.rows.find(path);
  if (it == file.rows.end()) {
    return std::nullopt;
  }
  const float* begin = file.arena.data() + it->second.offset;
  // Copied out under the lock, because a later commit may overwrite or move the arena.
  return std::make_pair(it->second.hash,
                        std::make_shared<const Vector>(begin, begin + it->second.dims));
}

void EmbedStore::put(const std::string& path, const std::string& hash, const std::string& model,
                     const Vector& vector) {
  db_->begin();
  db_->prepare("INSERT OR REPLACE INTO embeddings (path, texthash, model, vec) VALUES (?, ?, ?, ?)")
      .bind(1, path)
      .bind(2, hash)
      .bind(3, model)
      .bind_blob(4, vector_to_blob(vector))
      .run();
  // Held back from the shared cache because a rollback in close can still undo the row.
  pending_.emplace_back(path, Pending{hash, std::make_shared<const Vector>(vector)});
}

void EmbedStore::commit() {
  if (!db_) {
    return;
  }
  // The database goes first: if this throws, the cache has not taken up rows that were not
  // committed.
  db_->commit();
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& file = c.files[path_.string()];
  std::size_t incoming = 0;
  for (const auto& [path, p] : pending_) {
    incoming += p.vector->size();
  }
  file.arena.reserve(file.arena.size() + incoming);
  // Runs in put order, so for a path put twice the later vector is the one that stays.
  for (auto& [path, p] : pending_) {
    file.store(path, p.hash, *p.vector);
  }
  pending_.clear();
}

// Discards whatever was put since the last commit. Resetting db_ makes a second call harmless,
// which matters because the destructor calls this too.
void EmbedStore::close() {
  if (db_) {
    db_->rollback();
    db_->close();
    db_.reset();
  }
  pending_.clear();
}

std::vector<Ranked> rank(const std::vector<journal::IndexedFile>& items, const std::string& query,
                         const Embedder& embedder, EmbedStore& store, double threshold,
                         std::size_t limit,
                         const std::function<void(std::size_t, std::size_t)>& progress,
                         const std::function<bool(const journal::IndexedFile&)>& keep) {
  std::vector<std::string> hashes(items.size());
  struct Queued {
    std::size_t index;
    std::string text;
  };
  std::vector<Queued> queued;
  in_parts(items.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      hashes[i] = text_hash(searchable_text(items[i]));
    }
  });
  // Items left out: refused by keep, or with no vector in the reply.
  std::vector<bool> missing(items.size(), false);
  std::vector<const CachedRow*> rows;
  for (std::size_t i : store.stale(items, hashes, rows)) {
    if (keep && !keep(items[i])) {
      missing[i] = true;
      continue;
    }
    queued.push_back({i, searchable_text(items[i])});
  }
  for (std::size_t start = 0; start < queued.size(); start += EMBED_BATCH) {
    const std::size_t end = std::min(queued.size(), start + EMBED_BATCH);
    std::vector<std::string> texts;
    for (std::size_t k = start; k < end; ++k) {
      texts.push_back(queued[k].text);
    }
    auto got = embedder.embed(texts);
    for (std::size_t k = start; k < end; ++k) {
      if (k - start < got.size()) {
        const std::size_t i = queued[k].index;
        store.put(items[i].path, hashes[i], embedder.model(), normalize(std::move(got[k - start])));
      } else {
        missing[queued[k].index] = true;
      }
    }
    if (progress) {
      progress(end, queued.size());
    }
  }
  if (!queued.empty()) {
    store.commit();
  }
  const auto query_vectors = embedder.embed({query});
  const Vector q = query_vectors.empty() ? Vector() : normalize(query_vectors[0]);

  // Scores against indices; only the selected items are copied out.
  std::vector<std::pair<double, std::size_t>> scored = store.score(items, hashes, missing, q, rows);
  // Best first; equal scores in the items' order. Only as much is sorted as
  // the selection reads: `limit` entries (three at least, for a near miss),
  // and further only while `keep` refuses some of them.
  const auto better = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  std::size_t sorted = 0;
  const auto sort_to = [&](std::size_t n) {
    n = std::min(n, scored.size());
    if (n > sorted) {
      // Everything past `sorted` ranks below the sorted prefix already.
      std::partial_sort(scored.begin() + static_cast<std::ptrdiff_t>(sorted),
                        scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), better);
      sorted = n;
    }
  };
  const std::size_t first_part = std::max<std::size_t>(limit, 3);
  sort_to(first_part);
  if (keep) {
    // Refused items are dropped as the selection reaches them.
    std::size_t wanted = 0;
    for (std::size_t k = 0; k < scored.size(); ++k) {
      if (k == sorted) {
        sort_to(std::max(2 * sorted, first_part));
      }
      const auto entry = scored[k];
      if (wanted >= limit || (entry.first < threshold && wanted >= 3)) {
        break;
      }
      if (keep(items[entry.second])) {
        scored[wanted++] = entry;
      }
    }
    scored.resize(wanted);
  } else {
    scored.resize(sorted);
  }
  std::vector<Ranked> selected;
  for (const auto& [score, index] : scored) {
    if (selected.size() >= limit || score < threshold) {
      break;
    }
    selected.push_back({items[index], score});
  }
  if (selected.empty() && !scored.empty() && scored[0].first >= threshold * 0.75) {
    for (std::size_t i = 0; i < scored.size() && i < 3; ++i) {
      selected.push_back({items[scored[i].second], scored[i].first});
    }
  }
  return selected;
}

std::vector<std::size_t> EmbedStore::stale(const std::vector<journal::IndexedFile>& items,
                                           const std::vector<std::string>& hashes,
                                           std::vector<const CachedRow*>& rows) {
  rows.assign(items.size(), nullptr);
  std::vector<char> is_stale(items.size(), 0); // one byte each: parts write their own
  auto& c = cache();
  std::lock_guard lock(c.lock);
  const auto& cached = c.files[path_.string()].rows;
  // Only read while the lock is held: the parts share it.
  in_parts(items.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto it = cached.find(items[i].path);
      if (it != cached.end()) {
        rows[i] = &it->second;
      }
      bool pending = false;
      for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
        if (p->first == items[i].path) {
          pending = p->second.hash == hashes[i];
          break;
        }
      }
      if (!pending && (!rows[i] || rows[i]->hash != hashes[i])) {
        is_stale[i] = 1;
      }
    }
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (is_stale[i]) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<std::pair<double, std::size_t>>
EmbedStore::score(const std::vector<journal::IndexedFile>& items,
                  const std::vector<std::string>& hashes, const std::vector<bool>& skip,
                  const Vector& query, const std::vector<const CachedRow*>& rows) {
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(items.size());
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& file = c.files[path_.string()];
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (skip[i]) {
      continue;
    }
    // Only a path that had no row when stale() looked can have one now.
    const CachedRow* row = rows[i];
    if (!row) {
      auto it = file.rows.find(items[i].path);
      if (it == file.rows.end()) {
        continue;
      }
      row = &it->second;
    }
    if (row->hash != hashes[i]) {
      continue;
    }
    const std::size_t n = std::min(row->dims, query.size());
    scored.emplace_back(dot_product(query.data(), file.arena.data() + row->offset, n), i);
  }
  return scored;
}

} // namespace quillet::embed
