#pragma once
// RunPolicy: how a run of many files treats the model server. The server is
// brought up before the run; the run is planned in parts of
// recycle_after_files files, and between parts a server Quillet started that
// has served its share is recycled; each file's result is counted, and a
// server that keeps failing on its own side is restarted as wedged. The Rename
// page's runs and the watched folders' batches follow it alike, so neither
// judges the server's health from a file's error.
//
// Thread-safe: it keeps no state of its own beyond the ServerManager, which is.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/config/settings.h"
#include "core/engine/file_run.h"
#include "core/model/vision_backend.h"

namespace quillet::server {

class ServerManager;
enum class Readiness;

// Whether a file that failed this way counts towards a wedge restart. Only
// the server's own failures do: a model that is loading, a refused key or a
// server without vision are states that a restart cannot mend.
bool counts_towards_wedge(model::Failure kind);

class RunPolicy : public engine::RunPacing {
public:
  // `server` is the one manager of the model server; never null.
  explicit RunPolicy(std::shared_ptr<ServerManager> server);

  // Brings the server up before a run: attaches to one that answers or
  // starts Quillet's own. Returns what the manager found or did. Never
  // throws.
  Readiness ready_for_run();
  // True when Quillet finds the program and the model to start a server.
  bool can_start();
  // Brings back a server that went away in the middle of a run, once; true
  // when one answers again. Made for PlanOptions::await_server.
  bool bring_back() override;

  // How many files of a run of `total` are planned between two recycles:
  // recycle_after_files, or all of them when it is 0 or less.
  static std::size_t part_size(const config::Settings& live, std::size_t total);
  std::size_t files_per_part(const config::Settings& live, std::size_t total) override {
    return part_size(live, total);
  }
  // Counts one file's result: its failure kind, or nullopt when it
  // succeeded. The third server failure in a row restarts a server Quillet
  // started.
  void note_result(std::optional<model::Failure> failure) override;
  // True when the server Quillet started has served recycle_after_files
  // requests since its start: recycle() before the next part.
  bool recycle_due() override;
  // Stops the server and starts it again, to keep inference fast. Never
  // throws; a start that fails is logged, and the next file waits for it.
  void recycle() override;
  // Stops the server Quillet started once it has been idle for
  // `after_seconds` (0 or less: never); true when it did.
  bool release_if_idle(double after_seconds);

private:
  std::shared_ptr<ServerManager> server_;
};

} // namespace quillet::server
