/*
 * Cuts a list of files into parts and hands them to Engine::plan in order, passing the same
 * RunNames to each. The stop is polled before and after every part, and the optional pacing sets
 * the part size, hears of each result and may recycle the server after a part. Counts from all
 * parts add up in one FileRunResult.
 */
#include "core/engine/file_run.h"

#include "core/util/log.h"

namespace quillet::engine {

FileRunResult run_files(Engine& engine, const std::vector<std::string>& files,
                        const RunOptions& run, const config::Settings& live,
                        const FileRunOptions& options) {
  FileRunResult out;
  auto stopped = [&] { return options.should_stop && options.should_stop(); };
  RunPacing* const pacing = options.pacing;
  // A part of 0 would keep `start` from advancing. With 25 files and parts of 10, the slices hold
  // 10, 10 and 5.
  const std::size_t part =
      std::max<std::size_t>(1, pacing ? pacing->files_per_part(live, files.size()) : files.size());
  // One set of names for the whole run, whatever its parts.
  RunNames names;
  for (std::size_t start = 0; start < files.size(); start += part) {
    if (stopped()) {
      out.stopped = true;
      break;
    }
    const std::vector<std::string> slice(
        files.begin() + static_cast<std::ptrdiff_t>(start),
        files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), start + part)));
    PlanOptions plan;
    plan.use_cache = options.use_cache;
    plan.run_names = &names;
    plan.corrections = options.corrections;
    plan.should_stop = options.should_stop;
    if (pacing) {
      // A server that died mid-run is brought back once before the rest of
      // the files are given up on.
      plan.await_server = [pacing] { return pacing->bring_back(); };
    }
    plan.on_progress = [&](int done, int, const RenameProposal& proposal) {
      if (options.on_proposal) {
        // `done` counts within the part: the third file of the second part of 10 is reported as 10
        // + 3 = 13.
        options.on_proposal(start + static_cast<std::size_t>(done), proposal);
      }
      if (pacing) {
        pacing->note_result(proposal.error ? std::optional(proposal.error_kind) : std::nullopt);
      }
    };
    std::vector<RenameProposal> planned = engine.plan(slice, run, live, plan);
    out.planned += planned.size();
    for (auto& p : planned) {
      out.ok += p.ok() ? 1 : 0;
      out.reused += p.cached ? 1 : 0;
      if (options.keep_proposals) {
        // Moves the proposal away, so it has to be counted first.
        out.proposals.push_back(std::move(p));
      }
    }
    // Without this second poll, a stop during the last part would go unreported.
    if (stopped()) {
      out.stopped = true;
      break;
    }
    if (pacing && pacing->recycle_due()) {
      util::logger(options.caller)
          ->info("recycling the model server to keep inference fast ({}/{} files)", out.planned,
                 files.size());
      pacing->recycle();
    }
  }
  return out;
}

} // namespace quillet::engine
