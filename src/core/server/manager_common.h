#pragma once
// Small helpers shared by the files that make up the server manager; not for
// other modules.

#include <chrono>
#include <thread>

#include "core/util/log.h"

namespace quillet::server {

inline auto log() {
  return util::logger("server");
}

// Seconds since the epoch, for the crash window, idle times and file times.
inline double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline void sleep_seconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

} // namespace quillet::server
