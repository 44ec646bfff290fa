/*
 * Ranks indexed files against a query by comparing embedding vectors fetched over HTTP from an
 * Ollama server. rank() reuses a stored vector only while the hash of the file's current text
 * matches, and has the Embedder compute the others in batches. New vectors wait in the store's
 * pending map beside uncommitted database rows. commit() makes the rows permanent and then moves
 * the vectors into a process-wide cache, keyed by database path, which other stores read. Closing
 * a store without a commit drops them.
 */
#include "shell/embeddings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/app_dir.h"
#include "model/http_client.h"
#include "util/hashing.h"
#include "util/log.h"
#include "util/unicode.h"

namespace quillet::shell {

using nlohmann::json;

namespace {

auto log() {
  return util::logger("webui.embeddings");
}

std::string strip_slashes(std::string u) {
  while (!u.empty() && u.back() == '/') {
    u.pop_back();
  }
  return u;
}

// Committed vectors of each database file, shared by the stores of one
// process: a search reuses what the last one read or wrote.
struct VectorCache {
  std::mutex lock; // guards files
  struct Row {
    std::string hash;
    // Shared and const, so a reader can go on using a vector after the lock is released, even if a
    // later commit replaces the row.
    std::shared_ptr<const Vector> vector;
  };
  struct File {
    // Set once the whole table has been read; later stores on the same path then skip the read.
    bool loaded = false;
    std::map<std::string, Row> rows;
  };
  std::map<std::string, File> files;
};

VectorCache& cache() {
  static VectorCache c;
  return c;
}

} // namespace

std::string ollama_base(const std::string& url) {
  std::string u = strip_slashes(url.empty() ? DEFAULT_OLLAMA_BASE : url);
  // Slashes go before and after the suffix: "host/v1//" becomes "host/v1", then "host". A URL that
  // reduces to nothing, such as "/v1", falls back to the default.
  if (u.size() >= 3 && u.compare(u.size() - 3, 3, "/v1") == 0) {
    u = strip_slashes(u.substr(0, u.size() - 3));
  }
  return u.empty() ? DEFAULT_OLLAMA_BASE : u;
}

std::string searchable_text(const journal::IndexedFile& item) {
  std::string name = item.proposed;
  // Splits a hyphenated name into words. As the hash covers this same cut text, a new proposed
  // name causes a fresh embedding, while a change beyond the cut does not.
  std::replace(name.begin(), name.end(), '-', ' ');
  return util::take(name + "\n" + item.content, EMBED_MAX_TEXT);
}

std::string text_hash(const std::string& text) {
  return util::sha1_hex(text);
}

Vector normalize(Vector v) {
  double sum = 0;
  for (float x : v) {
    sum += static_cast<double>(x) * x;
  }
  const double length = std::sqrt(sum);
  // A zero or empty vector has no direction, and dividing by its length would give NaN. Returned
  // as it is, it scores 0 against everything.
  if (length == 0) {
    return v;
  }
  for (float& x : v) {
    x = static_cast<float>(x / length);
  }
  return v;
}

std::string vector_to_blob(const Vector& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) {
      // Lowest byte first whatever the machine's byte order: 1.0f has the bits 0x3F800000 and is
      // stored as 00 00 80 3F.
      out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

Vector blob_to_vector(const std::string& blob) {
  Vector v(blob.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) {
      // The step through unsigned char matters where char is signed: 0x80 would otherwise widen to
      // 0xFFFFFF80 and overwrite the higher bytes. Bytes left over after the last group of four
      // are ignored.
      bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    }
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

Embedder::Embedder(const std::string& base, std::string model, double timeout)
    : base_(ollama_base(base)), model_(std::move(model)), timeout_(timeout) {}

std::vector<Vector> Embedder::embed(const std::vector<std::string>& texts) const {
  model::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/api/embed";
  request.headers = {"Content-Type: application/json"};
  // With the replace handler, invalid UTF-8 in a file's text becomes replacement characters; the
  // default handler would throw and fail the whole batch.
  request.body = json{{"model", model_}, {"input", texts}}.dump(-1, ' ', false,
                                                                json::error_handler_t::replace);
  request.timeout_seconds = timeout_;
  json reply = json::parse(model::http_request(request).body);
  if (!reply.is_object() || !reply.contains("embeddings") || !reply["embeddings"].is_array()) {
    throw std::runtime_error("embedding reply without embeddings");
  }
  std::vector<Vector> out;
  // Rows keep the reply's order, and rank() matches them to its texts by position. A value that is
  // not a number throws.
  for (const auto& row : reply["embeddings"]) {
    Vector v;
    for (const auto& x : row) {
      v.push_back(x.get<float>());
    }
    out.push_back(std::move(v));
  }
  return out;
}

bool Embedder::available() const {
  try {
    // A real embedding of one word tests the server and the model together; a failure of either
    // kind yields false.
    embed({"ping"});
    return true;
  } catch (const std::exception& e) {
    log()->info("embeddings unavailable ({}): {}", model_, e.what());
    return false;
  }
}

std::optional<std::vector<std::string>> Embedder::list_models() const {
  try {
    model::HttpRequest request;
    request.url = base_ + "/api/tags";
    request.timeout_seconds = timeout_;
    json reply = json::parse(model::http_request(request).body);
    if (!reply.is_object()) {
      throw std::runtime_error("not an object");
    }
    std::vector<std::string> names;
    if (reply.contains("models") && reply["models"].is_array()) {
      for (const auto& m : reply["models"]) {
        // An entry without a usable name is kept as an empty string. An empty list means the
        // server answered without models, while nullopt means the request or its parsing failed.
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
  auto names = models ? models : list_models();
  if (!names || names->empty()) {
    return false;
  }
  // Tags are ignored in the comparison: a model set as "m:small" counts as pulled when the server
  // lists "m:latest". Without a colon, find() gives npos and substr() keeps the whole name.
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
  // Held through the load, so two stores opened together on one path do not both read the table.
  std::lock_guard lock(c.lock);
  auto& file = c.files[path_.string()];
  if (!file.loaded) {
    journal::Statement s = db_->prepare("SELECT path, texthash, vec FROM embeddings");
    while (s.step()) {
      file.rows[s.text(0)] = {s.text(1), std::make_shared<const Vector>(blob_to_vector(s.text(2)))};
    }
    file.loaded = true;
  }
}

EmbedStore::~EmbedStore() {
  close();
}

std::optional<std::pair<std::string, std::shared_ptr<const Vector>>>
EmbedStore::get(const std::string& path) {
  // The store's own uncommitted vectors come before the cache, so it sees its writes at once while
  // other stores see them only after commit(). pending_ has no lock, so one store must not be used
  // from several threads at once.
  if (auto it = pending_.find(path); it != pending_.end()) {
    return std::make_pair(it->second.hash, it->second.vector);
  }
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& rows = c.files[path_.string()].rows;
  auto it = rows.find(path);
  if (it == rows.end()) {
    return std::nullopt;
  }
  return std::make_pair(it->second.hash, it->second.vector);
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
  pending_[path] = {hash, std::make_shared<const Vector>(vector)};
}

void EmbedStore::commit() {
  if (!db_) {
    return;
  }
  // The database goes first: if this throws, the cache is left without vectors that were not
  // saved.
  db_->commit();
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& rows = c.files[path_.string()].rows;
  for (auto& [path, p] : pending_) {
    rows[path] = {p.hash, p.vector};
  }
  pending_.clear();
}

void EmbedStore::close() {
  if (db_) {
    // Discards puts made since the last commit. Resetting db_ afterwards makes a repeated close()
    // harmless, including the destructor's.
    db_->rollback();
    db_->close();
    db_.reset();
  }
  pending_.clear();
}

namespace {} // namespace

std::vector<Ranked> rank(const std::vector<journal::IndexedFile>& items, const std::string& query,
                         const Embedder& embedder, EmbedStore& store, double threshold,
                         std::size_t limit,
                         const std::function<void(std::size_t, std::size_t)>& progress) {
  std::vector<std::shared_ptr<const Vector>> vectors(items.size());
  struct Queued {
    std::size_t index;
    std::string hash;
    std::string text;
  };
  std::vector<Queued> queued;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string text = searchable_text(items[i]);
    std::string hash = text_hash(text);
    auto stored = store.get(items[i].path);
    // A missing row and a changed text are treated alike: both are queued for embedding.
    if (stored && stored->first == hash) {
      vectors[i] = stored->second;
    } else {
      queued.push_back({i, std::move(hash), std::move(text)});
    }
  }
  for (std::size_t start = 0; start < queued.size(); start += EMBED_BATCH) {
    const std::size_t end = std::min(queued.size(), start + EMBED_BATCH);
    std::vector<std::string> texts;
    for (std::size_t k = start; k < end; ++k) {
      texts.push_back(queued[k].text);
    }
    auto got = embedder.embed(texts);
    // A reply may hold fewer vectors than texts were sent; the files left over keep a null vector
    // and are not scored below.
    for (std::size_t k = start; k < end && k - start < got.size(); ++k) {
      Vector v = normalize(std::move(got[k - start]));
      store.put(items[queued[k].index].path, queued[k].hash, embedder.model(), v);
      vectors[queued[k].index] = std::make_shared<const Vector>(std::move(v));
    }
    if (progress) {
      // Counts only files that needed embedding: with 40 queued and batches of 16, it reports 16,
      // 32 and 40 of 40.
      progress(end, queued.size());
    }
  }
  if (!queued.empty()) {
    store.commit();
  }
  const auto query_vectors = embedder.embed({query});
  const Vector q = query_vectors.empty() ? Vector() : normalize(query_vectors[0]);
  std::vector<Ranked> scored;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!vectors[i]) {
      continue;
    }
    const Vector& v = *vectors[i];
    const std::size_t n = std::min(v.size(), q.size());
    double dot = 0;
    for (std::size_t k = 0; k < n; ++k) {
      // Both vectors were normalized, so the dot product is their cosine similarity. Stopping at
      // the shorter length keeps the reads in range if the lengths differ.
      dot += static_cast<double>(q[k]) * static_cast<double>(v[k]);
    }
    scored.push_back({items[i], dot});
  }
  // Stable, so files with equal scores keep their order in `items`.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  std::vector<Ranked> selected;
  for (const auto& r : scored) {
    if (r.score >= threshold && selected.size() < limit) {
      selected.push_back(r);
    }
  }
  // Near misses are better than no result: with a threshold of 0.4 and a best score of 0.32, which
  // passes 0.3, the top three are returned. Only the best score is tested, so the other two may be
  // lower than 0.3.
  if (selected.empty() && !scored.empty() && scored[0].score >= threshold * 0.75) {
    for (std::size_t i = 0; i < scored.size() && i < 3; ++i) {
      selected.push_back(scored[i]);
    }
  }
  return selected;
}

} // namespace quillet::shell
