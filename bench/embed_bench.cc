// Embedding search: rank() over 50,000 stored vectors of 1,024 dimensions
// with only the query to embed, against the floor of the dot products alone
// over vectors already in memory.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "shell/embeddings.h"
#include "support/model_server.h"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

constexpr int kDims = 1024;

int count() {
  return std::getenv("BENCH_VECTORS") ? std::atoi(std::getenv("BENCH_VECTORS")) : 50000;
}

std::vector<journal::IndexedFile>& items() {
  static std::vector<journal::IndexedFile> v = [] {
    std::vector<journal::IndexedFile> out;
    for (int i = 0; i < count(); ++i) {
      out.push_back(
          {"/bench/f" + std::to_string(i), "text", "content " + std::to_string(i), 0, ""});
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
    fs::remove(store_path());
    shell::EmbedStore store(store_path());
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0, 1);
    for (const auto& item : items()) {
      shell::Vector v(kDims);
      for (float& x : v) {
        x = n(rng);
      }
      store.put(item.path, shell::text_hash(shell::searchable_text(item)), "bench",
                shell::normalize(v));
    }
    store.commit();
    return true;
  }();
  (void)done;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void BM_RankStoredVectors(benchmark::State& state) {
  testing::ModelServerOptions options;
  options.embed_dims = kDims;
  testing::ModelServer server(options);
  server.start();
  shell::Embedder embedder(server.base_url());
  const long before = rss_kib();
  fill_store_once();
  for (auto _ : state) {
    shell::EmbedStore store(store_path());
    auto ranked = shell::rank(items(), "harbor invoice", embedder, store, 0.0, 50);
    benchmark::DoNotOptimize(ranked);
  }
  const double raw = static_cast<double>(count()) * kDims * 4 / 1024.0;
  state.counters["rss_over_raw"] = (rss_kib() - before) / raw;
}
BENCHMARK(BM_RankStoredVectors)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DotProductFloor(benchmark::State& state) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0, 1);
  std::vector<shell::Vector> vectors(static_cast<std::size_t>(count()), shell::Vector(kDims));
  for (auto& v : vectors) {
    for (float& x : v) {
      x = n(rng);
    }
  }
  shell::Vector q(kDims, 0.03f);
  for (auto _ : state) {
    double best = -2;
    for (const auto& v : vectors) {
      double dot = 0;
      for (int k = 0; k < kDims; ++k) {
        dot += static_cast<double>(q[k]) * static_cast<double>(v[k]);
      }
      best = std::max(best, dot);
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_DotProductFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
