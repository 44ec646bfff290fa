#pragma once
// Named loggers writing to standard error. Names follow the code they belong
// to: "corvane" for the core ("corvane.watcher", "corvane.updater",
// "corvane.heif" for some of its parts), and elsewhere the short name of what
// the code is: "rename", "search", "session", "window". Thread-safe.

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
