#pragma once
// ReadyNotifier: tells someone working in another window that proposals are
// ready to review — new files of a watched folder, or a long analysis that
// has ended — with one desktop notification that later news within a minute
// updates instead of stacking. Quiet while Quillet's window has the focus,
// and when the user turned notifications off.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/settings_store.h"
#include "shell/host.h"

namespace quillet::shell {

// An analysis that took at least this long is worth a notification.
inline constexpr double LONG_RUN_SECONDS = 20.0;
// Arrivals within this long of the first update one notification.
inline constexpr double NEWS_WINDOW_SECONDS = 60.0;

class ReadyNotifier {
public:
  // Seconds on a steady clock; tests replace it.
  using Clock = std::function<double()>;
  // `host` must outlive the notifier.
  ReadyNotifier(Host& host, std::shared_ptr<config::SettingsStore> settings, Clock clock = {});

  // `count` new review rows of the watched folder `folder`. Thread-safe.
  void watched_rows(const std::string& folder, int count);
  // An analysis of `folder` ended with `ready` proposals after
  // `elapsed_seconds`. Thread-safe.
  void run_finished(const std::string& folder, int ready, double elapsed_seconds);

private:
  bool wanted();

  Host& host_;
  std::shared_ptr<config::SettingsStore> settings_;
  Clock clock_;
  std::mutex lock_; // guards the news below
  struct News {
    double since = 0;
    int count = 0;
  };
  std::map<std::string, News> news_; // by folder
};

// "3 new files in Scans are ready to review" / "1 new file in Scans is ready
// to review".
std::string watched_news_text(const std::string& folder, int count);

} // namespace quillet::shell
