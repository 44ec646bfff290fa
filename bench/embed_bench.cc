// Embedding search: rank() over 50,000 stored vectors of 1,024 dimensions
// with only the query to embed, against the floor of the dot products alone
// over vectors already in memory.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/embed/embeddings.h"
#include "core/journal/sqlite_db.h"
#include "proc_status.h"
#include "support/model_server.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

using quillet::bench::rss_kib;

constexpr int kDims = 1024;

int count() {
  return std::getenv("BENCH_VECTORS") ? std::atoi(std::getenv("BENCH_VECTORS")) : 50000;
}

std::vector<journal::IndexedFile>& items() {
  static std::vector<journal::IndexedFile> v = [] {
    std::vector<journal::IndexedFile> out;
    for (int i = 0; i < count(); ++i) {
      out.push_back(
          {"/bench/f" + std::to_string(i), "text", "content " + std::to_string(i), 0, "", ""});
    }
    return out;
  }();
  return v;
}

fs::path store_path() {
  const char* dir = std::getenv("BENCH_DIR");
  fs::path p = fs::path(dir ? dir : fs::temp_directory_path() / "quillet-bench") / "embeddings.db";
  fs::create_directories(p.parent_path());
  return p;
}

void fill_store_once() {
  static bool done = [] {
    if (fs::exists(store_path()) &&
        fs::file_size(store_path()) > static_cast<std::uintmax_t>(count()) * kDims * 4) {
      return true; // left by an earlier run
    }
    // Written straight into the file, as a previous run would have left it,
    // so the first search reads every vector from disk.
    fs::remove(store_path());
    journal::Database db(store_path());
    db.exec("CREATE TABLE embeddings (path TEXT PRIMARY KEY, texthash TEXT, model TEXT, vec BLOB)");
    db.begin();
    journal::Statement insert = db.prepare("INSERT INTO embeddings VALUES (?, ?, ?, ?)");
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0, 1);
    for (const auto& item : items()) {
      embed::Vector v(kDims);
      for (float& x : v) {
        x = n(rng);
      }
      insert.reset();
      insert.bind(1, item.path)
          .bind(2, embed::text_hash(embed::searchable_text(item)))
          .bind(3, std::string("bench"))
          .bind_blob(4, embed::vector_to_blob(embed::normalize(v)))
          .run();
    }
    db.commit();
    return true;
  }();
  (void)done;
}

// The test model server embedding queries with kDims dimensions.
struct QueryServer {
  QueryServer() : server(options()) { server.start(); }
  static test_support::ModelServerOptions options() {
    test_support::ModelServerOptions o;
    o.embed_dims = kDims;
    return o;
  }
  embed::Embedder embedder() const { return embed::Embedder(server.base_url()); }
  test_support::ModelServer server;
};

void BM_RankStoredVectors(benchmark::State& state) {
  QueryServer query;
  const embed::Embedder embedder = query.embedder();
  fill_store_once();
  {
    // The first open reads every vector from disk; later searches reuse them.
    embed::EmbedStore warm(store_path());
  }
  for (auto _ : state) {
    embed::EmbedStore store(store_path());
    auto ranked = embed::rank(items(), "harbor invoice", embedder, store, 0.0, 50);
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_RankStoredVectors)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DotProductFloor(benchmark::State& state) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0, 1);
  std::vector<embed::Vector> vectors(static_cast<std::size_t>(count()), embed::Vector(kDims));
  for (auto& v : vectors) {
    for (float& x : v) {
      x = n(rng);
    }
  }
  embed::Vector q(kDims, 0.03f);
  for (auto _ : state) {
    double best = -2;
    // The same kernel rank() uses, without anything around it.
    for (const auto& v : vectors) {
      best = std::max(best, embed::dot_product(q.data(), v.data(), kDims));
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_DotProductFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

// --memory: in a fresh process, the resident memory one search adds, over
// the raw bytes of the stored vectors.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--memory") {
    fill_store_once();
    QueryServer query;
    const embed::Embedder embedder = query.embedder();
    items();
    const long before = rss_kib();
    {
      embed::EmbedStore store(store_path());
      embed::rank(items(), "harbor invoice", embedder, store, 0.0, 50);
    }
    const double raw = static_cast<double>(count()) * kDims * 4 / 1024.0;
    std::printf("{\"rss_added_kib\": %ld, \"raw_kib\": %.0f, \"ratio\": %.3f}\n",
                rss_kib() - before, raw, (rss_kib() - before) / raw);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
