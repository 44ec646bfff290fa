/*
 * Hands out loggers from spdlog's registry by name, creating missing ones on one shared stderr
 * sink. g_debug carries the chosen level to loggers created later, while spdlog::set_level changes
 * those already registered.
 */
#include "core/util/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace quillet::util {

namespace {

std::atomic<bool> g_debug{false};

spdlog::sink_ptr stderr_sink() {
  static spdlog::sink_ptr sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n: %v");
    return s;
  }();
  return sink;
}

} // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  // Guards creation so two threads asking for a new name get the same logger.
  static std::mutex creation_lock;
  std::lock_guard lock(creation_lock);
  // Lookup and registration stay under one lock because register_logger throws when the name is
  // already taken.
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto created = std::make_shared<spdlog::logger>(name, stderr_sink());
  created->set_level(g_debug ? spdlog::level::debug : spdlog::level::info);
  spdlog::register_logger(created);
  return created;
}

void set_debug_logging(bool debug) {
  g_debug = debug;
  spdlog::set_level(debug ? spdlog::level::debug : spdlog::level::info);
}

} // namespace quillet::util
