#pragma once
// One run of files: planned in parts under the server's pacing, one set of
// names across the parts, each result counted, the server brought back once
// and recycled between parts, the stop honoured. The Rename page, the watched
// folders and Search's reading of new files all run their files through it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/engine/engine.h"

namespace quillet::engine {

// How a run treats the model server; the server's RunPolicy is one. Calls
// come from the run's own thread.
class RunPacing {
public:
  virtual ~RunPacing() = default;
  // How many of a run of `total` files are planned between two recycles.
  virtual std::size_t files_per_part(const config::Settings& live, std::size_t total) = 0;
  // Brings back a server that went away mid-run, once; true when it answers.
  virtual bool bring_back() = 0;
  // Counts one file's result: its failure kind, or nullopt for a success.
  virtual void note_result(std::optional<model::Failure> failure) = 0;
  // True when the server has served its share: recycle() before the next part.
  virtual bool recycle_due() = 0;
  virtual void recycle() = 0;
};

struct FileRunOptions {
  bool use_cache = true;
  // The learned corrections the run reads (opened by the plan when null).
  const naming::CorrectionStore* corrections = nullptr;
  // Polled before each part and by the plan itself.
  StopFn should_stop;
  // Each proposal as it is made: its position in the run (1-based) and the
  // proposal. Called on the run's thread, in file order.
  std::function<void(std::size_t position, const RenameProposal& proposal)> on_proposal;
  // Null: one part, no pacing.
  RunPacing* pacing = nullptr;
  // Keep every proposal in FileRunResult::proposals (a long run that hands
  // each one on need not keep them).
  bool keep_proposals = false;
  // Log lines name the run ("rename", "watcher", "search").
  std::string caller = "run";
};

struct FileRunResult {
  std::size_t planned = 0; // proposals made
  int ok = 0;
  int reused = 0;       // from the analysis cache
  bool stopped = false; // the stop ended it before its last part
  std::vector<RenameProposal> proposals;
};

// Runs `files` with the run's choices and one settings snapshot. Throws what
// Engine::plan throws (the server gone before the run, a failure that ends
// every file alike).
FileRunResult run_files(Engine& engine, const std::vector<std::string>& files,
                        const RunOptions& run, const config::Settings& live,
                        const FileRunOptions& options);

} // namespace quillet::engine
