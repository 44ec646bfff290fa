#pragma once
// The Settings page bridge's tests share one fixture: a bridge over settings
// of the test's own, whose pushes it keeps and waits for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/bridges/settings_api.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {

// Sets an environment variable for the object's life.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class SettingsApiTest : public test_support::HomeTest {
protected:
  // A bridge over `s` whose pushes land in pushes_ (and run on_push_).
  std::unique_ptr<SettingsApi> make_api(config::Settings s = {}) {
    store_ = std::make_shared<config::SettingsStore>(std::move(s));
    BridgeContext ctx;
    ctx.settings = store_;
    ctx.history = nullptr;
    ctx.host = &host_;
    return std::make_unique<SettingsApi>(
        ctx,
        [this](const std::string& event, const Json& payload) {
          // The hook runs before the push is visible, so a test that saw a
          // push may replace the hook.
          if (on_push_) {
            on_push_(event, payload);
          }
          {
            std::lock_guard lock(lock_);
            pushes_.push_back({event, payload});
            push_times_.push_back(std::chrono::steady_clock::now());
          }
          cv_.notify_all();
        },
        [this] { ++saved_hooks_; });
  }

  // Waits for the download's final event (one with done, cancelled or error).
  Json wait_for_end(double seconds = 30) {
    std::unique_lock lock(lock_);
    Json end;
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& [event, p] : pushes_) {
        if (event == "download" &&
            (p.contains("done") || p.contains("cancelled") || p.contains("error"))) {
          end = p;
          return true;
        }
      }
      return false;
    });
    return end;
  }
  std::vector<Json> download_pushes() {
    std::lock_guard lock(lock_);
    std::vector<Json> out;
    for (const auto& [event, p] : pushes_) {
      if (event == "download") {
        out.push_back(p);
      }
    }
    return out;
  }
  void clear_pushes() {
    std::lock_guard lock(lock_);
    pushes_.clear();
    push_times_.clear();
  }
  std::vector<std::chrono::steady_clock::time_point> push_times() {
    std::lock_guard lock(lock_);
    return push_times_;
  }

  test_support::RecordingHost host_;
  std::shared_ptr<config::SettingsStore> store_;
  std::mutex lock_; // guards pushes_
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> pushes_;
  std::vector<std::chrono::steady_clock::time_point> push_times_;
  std::function<void(const std::string&, const Json&)> on_push_;
  std::atomic<int> saved_hooks_{0};
};

} // namespace quillet::shell
