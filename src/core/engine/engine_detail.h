#pragma once
// What the parts of the engine (engine_*.cc) share: its logger, two path
// pieces, and the analysis cache's signature. Private to src/core/engine.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/settings.h"
#include "core/util/log.h"

namespace quillet::engine::detail {

// The engine's logger.
inline auto log() {
  return util::logger("engine");
}

inline std::string file_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}
inline std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The signature a cached analysis of `path` must carry to be reused, from the
// profile's fingerprint (profile_hash), the file's status, the settings that
// shape the request and the run's instruction; nullopt when the file cannot
// be stat'ed.
std::optional<std::string> analysis_sig(const std::string& fingerprint, const std::string& path,
                                        const config::Settings& settings,
                                        const std::string& instruction);

} // namespace quillet::engine::detail
