// quillet-extract-payloads [--workers N] [--max-px B] FILES...: builds the
// model payload of every file, one file per worker, as planning does.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/extract/extract.h"
#include "proc_status.h"

using quillet::bench::status_kib;

// Spreads the given files over a pool of threads that draw from one shared index, and adds up the
// payload bytes and failures in atomics.
int main(int argc, char** argv) {
  bool report_memory = false;
  // Read before the arguments and threads add memory, so the later peak can be set against it.
  const long startup_kib = status_kib("VmHWM:");
  int workers = 1;
  int max_px = 768;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (a == "--report-memory") {
      report_memory = true;
    } else if (a == "--max-px" && i + 1 < argc) {
      max_px = std::atoi(argv[++i]);
    } else {
      files.push_back(a);
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < std::max(1, workers); ++w) {
    pool.emplace_back([&] {
      // Each fetch-and-increment hands an index to one worker only. With 3 files and 2 workers, 0,
      // 1 and 2 are processed, and 3 and 4 end the loops.
      for (std::size_t i = next++; i < files.size(); i = next++) {
        // An exception leaving a thread function would terminate the process.
        try {
          bytes += quillet::extract::extract(files[i], max_px, 90).data.size();
        } catch (const std::exception& e) {
          std::cerr << files[i] << ": " << e.what() << "\n";
          ++failures;
        }
      }
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  if (report_memory) {
    std::cout << "{\"peak_kib\": " << status_kib("VmHWM:") << ", \"startup_kib\": " << startup_kib
              << "}\n";
  }
  // An empty file list also exits with 1, since no bytes were produced.
  return failures ? 1 : (bytes > 0 ? 0 : 1);
}
