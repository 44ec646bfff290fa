/*
 * Pairs a shared logger with a private sink that keeps message payloads in memory and hands them
 * out as copies.
 */
#pragma once
// Captures what one named logger writes, for assertions on log lines.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "core/util/log.h"

namespace quillet::test_support {

class LogCapture {
public:
  explicit LogCapture(const std::string& logger_name);
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> snapshot() {
      // This is the mutex base_sink holds while logging, so a copy never meets a half-added line.
      std::lock_guard lock(mutex_);
      return lines;
    }

  private:
    std::vector<std::string> lines;

  protected:
    // Runs with mutex_ already held, so it must not lock again.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

} // namespace quillet::test_support
