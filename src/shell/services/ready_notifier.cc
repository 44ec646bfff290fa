/*
 * Turns new review rows and finished runs into desktop notifications, when the setting is on and
 * the window is not active. Arrivals add up per folder in news_ under lock_, and the running total
 * is what gets sent; finished runs keep no state and share one id.
 */
#include "shell/services/ready_notifier.h"

#include <chrono>
#include <filesystem>

namespace quillet::shell {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string folder_name(const std::string& folder) {
  std::filesystem::path p(folder);
  // A trailing slash leaves no file name, so "/data/Scans/" first becomes "/data/Scans" and then
  // gives "Scans".
  if (!p.has_filename()) {
    p = p.parent_path();
  }
  const std::string name = p.filename().string();
  return name.empty() ? folder : name;
}

} // namespace

std::string watched_news_text(const std::string& folder, int count) {
  return std::to_string(count) + (count == 1 ? " new file in " : " new files in ") +
         folder_name(folder) + (count == 1 ? " is" : " are") + " ready to review";
}

ReadyNotifier::ReadyNotifier(Host& host, std::shared_ptr<config::SettingsStore> settings,
                             Clock clock)
    : host_(host), settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

bool ReadyNotifier::wanted() {
  return settings_->snapshot()->notify_ready && !host_.window_active();
}

void ReadyNotifier::watched_rows(const std::string& folder, int count) {
  if (count <= 0 || !wanted()) {
    return;
  }
  int total = 0;
  {
    std::lock_guard lock(lock_);
    const double now = clock_();
    News& news = news_[folder];
    // The window is measured from its first arrival and later ones do not extend it: 2 files at 0
    // s and 3 at 50 s report 5, but 1 more at 70 s starts again at 1.
    if (news.count == 0 || now - news.since > NEWS_WINDOW_SECONDS) {
      news = News{now, 0};
    }
    news.count += count;
    total = news.count;
  }
  // One notification per folder: a later arrival replaces it under its id.
  host_.notify("watched:" + folder, watched_news_text(folder, total),
               "Open the Rename page to check the proposed names.");
}

void ReadyNotifier::run_finished(const std::string& folder, int ready, double elapsed_seconds) {
  if (elapsed_seconds < LONG_RUN_SECONDS || !wanted()) {
    return;
  }
  const std::string files = std::to_string(ready) + (ready == 1 ? " file is" : " files are");
  host_.notify("run", "The analysis of " + folder_name(folder) + " is done",
               files + " ready to review.");
}

} // namespace quillet::shell
