// History: deferred versus per-row commits of index writes, and the keyword
// search over 100,000 rows of 2,000-character content.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/journal/history.h"

namespace fs = std::filesystem;
using quillet::journal::Commit;
using quillet::journal::History;

namespace {

// Measures two sides of one History class under a shared scratch folder: bulk index writes into a
// database rebuilt for each iteration, and keyword searches over a corpus that is built once and
// kept on disk. Both write benchmarks run the same loop and differ only in the commit mode they
// pass.
fs::path bench_dir() {
  const char* dir = std::getenv("BENCH_DIR");
  fs::path p = dir ? dir : fs::temp_directory_path() / "quillet-bench";
  fs::create_directories(p);
  return p;
}

void write_rows(benchmark::State& state, Commit commit) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Deleting the old database stays off the clock. The -wal and -shm files go too, because
    // SQLite keeps them beside the database and they belong to the old one.
    state.PauseTiming();
    fs::path db = bench_dir() / "index-writes.db";
    fs::remove(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    History h{db};
    state.ResumeTiming();
    for (int i = 0; i < rows; ++i) {
      h.index_file("/bench/file-" + std::to_string(i) + ".pdf", "text",
                   "invoice content " + std::to_string(i), "document", "name", "{}", "sig", commit);
    }
    // Inside the timed part, so the deferred mode also pays for its commit.
    h.commit();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_IndexDeferredCommit(benchmark::State& state) {
  write_rows(state, Commit::Deferred);
}
void BM_IndexCommitEachRow(benchmark::State& state) {
  write_rows(state, Commit::Now);
}
BENCHMARK(BM_IndexDeferredCommit)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexCommitEachRow)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The search corpus: rows whose files exist, so no row is cleaned away.
History& search_corpus() {
  // The static initializer runs once per process; the History is deliberately left undeleted and
  // lives until exit.
  static History* h = [] {
    const fs::path dir = bench_dir() / "corpus";
    const int rows =
        std::getenv("BENCH_SEARCH_ROWS") ? std::atoi(std::getenv("BENCH_SEARCH_ROWS")) : 100000;
    const fs::path db = bench_dir() / "search.db";
    // Only an absent database triggers a build, so changing BENCH_SEARCH_ROWS has no effect while
    // search.db exists.
    const bool fresh = !fs::exists(db);
    auto* history = new History{db};
    if (fresh) {
      fs::create_directories(dir);
      std::mt19937 rng(7);
      const char* words[] = {"alpha",  "harbor", "lantern", "granite", "orchard",
                             "violin", "teapot", "meadow",  "glacier", "sunset",
                             "ledger", "parcel", "receipt", "garden"};
      for (int i = 0; i < rows; ++i) {
        std::string content;
        while (content.size() < 2000) {
          content += words[rng() % 14];
          content += ' ';
        }
        // Neither word is in the list above, so only these rows contain them: 1,031 of 100,000.
        if (i % 97 == 0) {
          content.replace(100, 16, "invoice  acmecorp");
        }
        // Trims the overshoot of the last word, plus the one character gained by putting 17
        // characters in place of 16.
        content.resize(2000);
        const fs::path file = dir / ("f" + std::to_string(i) + ".txt");
        {
          FILE* f = std::fopen(file.c_str(), "wb");
          std::fwrite(content.data(), 1, content.size(), f);
          std::fclose(f);
        }
        history->index_file(file.string(), "text", content, "document", "", "{}", "s",
                            Commit::Deferred);
      }
      history->commit();
    }
    return history;
  }();
  return *h;
}

void BM_SearchFiles(benchmark::State& state) {
  // Fetched before the loop, so building the corpus is not timed.
  History& h = search_corpus();
  h.search_files("invoice acmecorp"); // the first search folds every row once
  for (auto _ : state) {
    auto results = h.search_files("invoice acmecorp");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
