#pragma once
// Embedding search: an Ollama client (Embedder), a vector store over
// embeddings.db (EmbedStore), and the cosine ranking (rank).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/journal/history.h"
#include "core/journal/sqlite_db.h"

namespace quillet::embed {

inline constexpr const char* DEFAULT_EMBED_MODEL = "qwen3-embedding:0.6b";
inline constexpr const char* DEFAULT_OLLAMA_BASE = "http://127.0.0.1:11434";
inline constexpr std::size_t EMBED_BATCH = 64;
inline constexpr std::size_t EMBED_MAX_TEXT = 2000;

using Vector = std::vector<float>;

// The Ollama root of an OpenAI-style base ending in /v1, or of a bare root.
std::string ollama_base(const std::string& url);

// The descriptive name (hyphens as blanks), LF, the content; 2000 characters.
std::string searchable_text(const journal::IndexedFile& item);
std::string text_hash(const std::string& text); // SHA-1 hex
Vector normalize(Vector v);
// The dot product of n components, summed in double precision.
double dot_product(const float* x, const float* y, std::size_t n);

// Little-endian float32 bytes, and back.
std::string vector_to_blob(const Vector& v);
Vector blob_to_vector(const std::string& blob);

// Ollama's native embedding API. Holds no mutable state; any thread.
class Embedder {
public:
  explicit Embedder(const std::string& base = DEFAULT_OLLAMA_BASE,
                    std::string model = DEFAULT_EMBED_MODEL, double timeout = 60.0);
  // One request; vectors in input order. Throws model::HttpError or
  // std::runtime_error for an unusable reply.
  std::vector<Vector> embed(const std::vector<std::string>& texts) const;
  bool available() const;
  std::optional<std::vector<std::string>> list_models() const;
  bool is_pulled(const std::optional<std::vector<std::string>>& models = std::nullopt) const;
  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }

private:
  std::string base_;
  std::string model_;
  double timeout_;
};

// A committed vector's entry in the process-wide cache of stored vectors.
struct CachedRow;

// embeddings.db: path → (text hash, model, unit vector). One owner thread.
// Rows read once are kept in a process-wide cache, refreshed by every put, so
// repeated searches do not read every blob from disk again.
class EmbedStore {
public:
  explicit EmbedStore(const std::optional<std::filesystem::path>& path = std::nullopt);
  ~EmbedStore();
  // The stored (text hash, vector) of a path; the vector is shared, not copied.
  std::optional<std::pair<std::string, std::shared_ptr<const Vector>>> get(const std::string& path);
  void put(const std::string& path, const std::string& hash, const std::string& model,
           const Vector& vector);
  void commit();
  void close();

  // Indices of the items without a vector made from text with their hash;
  // `rows` receives each item's cached row (null for none), for score().
  std::vector<std::size_t> stale(const std::vector<journal::IndexedFile>& items,
                                 const std::vector<std::string>& hashes,
                                 std::vector<const CachedRow*>& rows);
  // (dot product with `query` over the shorter length, item index) for every
  // item whose committed vector matches its hash, unless skipped; `rows` as
  // stale() left them, which spares a second lookup of each path.
  std::vector<std::pair<double, std::size_t>> score(const std::vector<journal::IndexedFile>& items,
                                                    const std::vector<std::string>& hashes,
                                                    const std::vector<bool>& skip,
                                                    const Vector& query,
                                                    const std::vector<const CachedRow*>& rows);

private:
  std::filesystem::path path_;
  std::unique_ptr<journal::Database> db_;
  struct Pending {
    std::string hash;
    std::shared_ptr<const Vector> vector;
  };
  // Written but not committed, in the order put (which the arena keeps).
  std::vector<std::pair<std::string, Pending>> pending_;
};

struct Ranked {
  journal::IndexedFile item;
  double score;
};

// Ranks items by cosine similarity to the query; embeds only new or changed
// texts in batches of 64 and commits once. Near miss: when nothing reaches
// the threshold but the best is within 75 % of it, the best three. An item
// `keep` refuses is neither embedded nor returned; keep is asked only about
// items to embed and items that would be returned. Throws what embed throws.
std::vector<Ranked> rank(const std::vector<journal::IndexedFile>& items, const std::string& query,
                         const Embedder& embedder, EmbedStore& store, double threshold = 0.4,
                         std::size_t limit = 50,
                         const std::function<void(std::size_t, std::size_t)>& progress = {},
                         const std::function<bool(const journal::IndexedFile&)>& keep = {});

} // namespace quillet::embed
