// News from watched folders and long analyses: one desktop notification per
// folder, updated within a minute, only while the window is in the
// background and the user wants them.

#include "shell/services/ready_notifier.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app_session.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

using test_support::write_text;

// Drives the notifier by hand with a recording host, a settings store and a clock the tests move
// themselves, so a minute passes without waiting. The first two tests call it directly with folder
// paths that are used only as text. The last one leaves the fixture's notifier idle and lets a
// whole session, sharing the same host, find a real file.
class ReadyNotifierTest : public test_support::HomeTest {
protected:
  std::shared_ptr<config::SettingsStore> store_ =
      std::make_shared<config::SettingsStore>(config::Settings{});
  test_support::RecordingHost host_;
  double now_ = 1000;
  // Declared after the members it is built from, since members are initialised in declaration
  // order. The lambda reads the clock at each call, so adding to it moves time on.
  ReadyNotifier notifier_{host_, store_, [this] { return now_; }};

  // Holds everything posted since the test began, so each expected list repeats the earlier
  // entries.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& n : host_.notifications()) {
      out.push_back(n.id + " | " + n.title + " | " + n.body);
    }
    return out;
  }
};

TEST_F(ReadyNotifierTest, WatchedArrivalsUpdateOneNotificationAMinute) {
  notifier_.watched_rows("/home/u/Scans", 2);
  EXPECT_TRUE(titles().empty()) << "the window has the focus: the page shows them";

  host_.active = false;
  // Posts 2, not 4: arrivals seen while the window had the focus are not carried over.
  notifier_.watched_rows("/home/u/Scans", 2);
  now_ += 30;
  // 30 s later the counts add up, 2 + 1 = 3, under the same id.
  notifier_.watched_rows("/home/u/Scans", 1);
  // The trailing slash stays in the id but not in the shown name, and this folder has its own
  // count.
  notifier_.watched_rows("/home/u/Inbox/", 1);
  now_ += 61;
  // At 1091, 61 s after the last news of Scans, the count starts again at 1.
  notifier_.watched_rows("/home/u/Scans", 1);
  const std::string body = "Open the Rename page to check the proposed names.";
  EXPECT_EQ(titles(),
            (std::vector<std::string>{
                "watched:/home/u/Scans | 2 new files in Scans are ready to review | " + body,
                "watched:/home/u/Scans | 3 new files in Scans are ready to review | " + body,
                "watched:/home/u/Inbox/ | 1 new file in Inbox is ready to review | " + body,
                "watched:/home/u/Scans | 1 new file in Scans is ready to review | " + body,
            }));

  store_->update([](config::Settings& s) { s.notify_ready = false; });
  notifier_.watched_rows("/home/u/Scans", 5);
  EXPECT_EQ(titles().size(), 4u) << "turned off in Settings";
}

TEST_F(ReadyNotifierTest, OnlyALongAnalysisIsWorthTelling) {
  host_.active = false;
  notifier_.run_finished("/home/u/Scans", 27, 5);
  EXPECT_TRUE(titles().empty());
  notifier_.run_finished("/home/u/Scans", 27, 25);
  // Unlike watched arrivals, runs are not summed: this says 1 file, not 28, though the clock has
  // not moved.
  notifier_.run_finished("/home/u/Scans", 1, 40);
  EXPECT_EQ(titles(), (std::vector<std::string>{
                          "run | The analysis of Scans is done | 27 files are ready to review.",
                          "run | The analysis of Scans is done | 1 file is ready to review.",
                      }));
}

// Through the session: a file arriving in a watched folder while the window
// is in the background is news.
TEST_F(ReadyNotifierTest, AWatchedFileArrivingInTheBackground) {
  test_support::ModelServer server;
  server.start();
  std::filesystem::create_directories(home() / "Scans");
  config::Settings s;
  s.base_url = server.base_url();
  s.fallback_base_url = test_support::unused_base_url();
  s.manage_server = false;
  s.watched_folders = {(home() / "Scans").string()};
  s.watch_poll_seconds = 0.05;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  host_.active = false;
  AppSession session(host_, options);
  session.start_services();
  // Written after the services start, so it counts as an arrival.
  write_text(home() / "Scans" / "note.txt", "A note about the garden invoice");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (host_.notifications().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  session.teardown();
  // Must stop the test on failure, as the next line indexes the first entry.
  ASSERT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(host_.notifications()[0].title, "1 new file in Scans is ready to review");
}

} // namespace
} // namespace quillet::shell
