#pragma once
// Start-up timing laps on standard error, only when QUILLET_TIMING is "1":
// "[timing] {t}s  {label}", measured from QUILLET_T0 (seconds since the
// epoch) when it is set, else from the first use of this module.

#include <string>

namespace quillet::platform {

void lap(const std::string& label);
// True when QUILLET_TIMING is "1", so extra timing work is worth doing.
bool timing_enabled();

} // namespace quillet::platform
