#pragma once

namespace quillet::config {

// The application version, shown in Settings and compared by the update check.
inline constexpr const char* APP_VERSION = "0.1.0";

} // namespace quillet::config
