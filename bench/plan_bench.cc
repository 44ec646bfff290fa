// quillet-plan-bench DIR WORKERS: plans every file of DIR against the test
// model server answering at once, then re-plans it (all cached). Prints
// files per second, the share of time outside extraction, and the cached
// re-plan time per file as JSON.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/engine.h"
#include "core/extract/extract.h"
#include "support/model_server.h"

namespace fs = std::filesystem;
using namespace quillet;

// Times three passes over one file list: extraction alone on a thread pool, a first plan, and a
// second plan that can draw on what the first left in the history. The order matters, since the
// second plan is a cached one only after the first has finished. The history lives in a temporary
// database that is deleted at the end.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quillet-plan-bench DIR WORKERS\n";
    return 2;
  }
  const std::string dir = argv[1];
  const int workers = std::atoi(argv[2]);
  test_support::ModelServer server;
  server.start();
  config::Settings s;
  s.base_url = server.base_url();
  s.parallel_requests = workers;
  // The process id keeps runs at the same time apart and gives the first plan a history of its
  // own.
  const fs::path db =
      fs::temp_directory_path() / ("quillet-plan-bench-" + std::to_string(::getpid()) + ".db");
  auto history = std::make_shared<journal::History>(db);
  engine::Engine engine(model::create_backend(s), history);
  const auto files = engine::scan_files(dir);
  engine::RunOptions run = engine::RunOptions::saved_defaults(s);
  run.profile = "generic";
  using clock = std::chrono::steady_clock;

  // Extraction alone, with the same workers, as the floor.
  auto t0 = clock::now();
  {
    // Each increment hands one index to one thread, so no file is extracted twice. Every worker
    // overshoots once before stopping: 3 files and 2 workers leave the counter at 5.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
          extract::extract(files[i], 512, 90);
        }
      });
    }
    // The clock is read after the joins, so the time covers the slowest worker.
    for (auto& t : pool) {
      t.join();
    }
  }
  const double extract_s = std::chrono::duration<double>(clock::now() - t0).count();

  t0 = clock::now();
  auto first = engine.plan(files, run, s);
  const double plan_s = std::chrono::duration<double>(clock::now() - t0).count();
  t0 = clock::now();
  auto cached = engine.plan(files, run, s);
  const double replan_s = std::chrono::duration<double>(clock::now() - t0).count();
  // A count below the number of files means the re-plan time includes fresh work.
  std::size_t hits = 0;
  for (const auto& p : cached) {
    hits += p.cached ? 1 : 0;
  }
  nlohmann::ordered_json out;
  out["files"] = files.size();
  out["workers"] = workers;
  out["plan_s"] = plan_s;
  out["files_per_s"] = files.size() / plan_s;
  out["extract_only_s"] = extract_s;
  out["plan_over_extract"] = plan_s / extract_s;
  // With a 10 s plan and 8 s of extraction this is 0.2, and the ratio above it 1.25.
  out["share_outside_extraction"] = (plan_s - extract_s) / plan_s;
  out["replan_s"] = replan_s;
  out["replan_ms_per_file"] = replan_s * 1000 / files.size();
  out["replan_over_plan"] = replan_s / plan_s;
  out["cached"] = hits;
  std::cout << out.dump() << std::endl;
  history.reset();
  fs::remove(db);
  // SQLite may already have removed its side files; removing an absent file is no error.
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  return 0;
}
