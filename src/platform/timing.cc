/*
 * Prints elapsed start-up times to standard error when timing is switched on in the environment.
 * The settings are read once, on first use, and shared by both functions; each lap then measures
 * from the same starting point.
 */
#include "platform/timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillet::platform {

namespace {

struct Clock {
  bool enabled = false;
  double t0_wall = 0; // seconds since the epoch, when QUILLET_T0 is usable
  std::chrono::steady_clock::time_point t0_mono = std::chrono::steady_clock::now();
};

// A function-local static is initialised once even when threads race for it. Later changes to the
// environment have no effect.
const Clock& clock_state() {
  static const Clock c = [] {
    Clock c;
    const char* timing = std::getenv("QUILLET_TIMING");
    c.enabled = timing && std::string(timing) == "1";
    if (const char* t0 = std::getenv("QUILLET_T0"); t0 && *t0) {
      char* end = nullptr;
      double v = std::strtod(t0, &end);
      // The whole text must be a number: "12x" is rejected, and laps then count from the steady
      // clock.
      if (end && *end == '\0' && v != 0) {
        c.t0_wall = v;
      }
    }
    return c;
  }();
  return c;
}

} // namespace

bool timing_enabled() {
  return clock_state().enabled;
}

void lap(const std::string& label) {
  const Clock& c = clock_state();
  if (!c.enabled) {
    return;
  }
  double t;
  if (c.t0_wall != 0) {
    t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        c.t0_wall;
  } else {
    t = std::chrono::duration<double>(std::chrono::steady_clock::now() - c.t0_mono).count();
  }
  std::fprintf(stderr, "[timing] %6.2fs  %s\n", t, label.c_str());
  std::fflush(stderr);
}

} // namespace quillet::platform
