#pragma once
// Named loggers writing to standard error. A logger is named for the code
// that writes to it, in lower case: "server", "model", "history", "watch",
// "rename", "search", "session", "window". Thread-safe.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quillet::util {

// The logger of that name, created on first use with the current level.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Info by default; debug when `debug` is true. Applies to every logger, also
// those created later.
void set_debug_logging(bool debug);

} // namespace quillet::util
