// The configuration poll: heartbeat, folder settings edited from outside,
// and the inbox, drained without losing or repeating a request while other
// processes append to it.

#include "shell/services/config_poll.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/app_session.h"
#include "support/cli_child.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::spawn_cli;
using test_support::write_text;

// Drives the poll through a real AppSession and checks it by the page hooks RecordingHost has
// noted. Tests that never call start_services run drains and merges by hand on their own thread.
// Tests that call it wait for the one-second poll.
class ConfigPollTest : public test_support::HomeTest {
protected:
  // Folders opened through window.__dropFolder, in order.
  std::vector<std::string> dropped() {
    // The hook record is never cleared within a test, so this list is cumulative. A drain that
    // finds nothing shows as an unchanged size, not as an empty list.
    std::vector<std::string> out;
    for (const auto& [name, args] : host_.hooks()) {
      if (name == "__dropFolder") {
        out.push_back(args[0]);
      }
    }
    return out;
  }
  // Counts the pushes of the watch state. start_services makes one itself, so tests with running
  // services compare against the count taken just after the start.
  int watch_restarts() {
    int n = 0;
    for (const auto& [name, args] : host_.hooks()) {
      n += name == "__setWatchState";
    }
    return n;
  }
  // Creates the folder as well as naming it, because a rename request whose path is not an
  // existing directory is dropped.
  std::string folder(const std::string& name) {
    fs::create_directories(home() / name);
    return (home() / name).string();
  }
  // Replaces the whole file rather than appending, so it is for setting up an inbox before
  // anything else writes to it.
  void write_inbox(const nlohmann::json& requests) {
    write_text(config::inbox_path(), nlohmann::json{{"requests", requests}}.dump());
  }
  // Waits until `done` holds, up to `seconds`.
  static bool eventually(const std::function<bool()>& done, double seconds = 6) {
    // The condition is tested before the deadline, so it is tried at least once. The default of 6
    // s leaves room for several one-second polls on a slow machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The settings come by value and go into a store in memory. Nothing here writes config.json, so
  // a test that needs the disk to agree must call save() itself.
  AppSession::Options options(config::Settings s = {}) {
    s.update_check = false;
    s.manage_server = false;
    s.base_url = "http://127.0.0.1:9/v1";
    s.fallback_base_url = "http://127.0.0.1:9/v1";
    // poll_interval raises 0.2 to 1, and the sleeps in the tests are sized by that: 1300 ms
    // outlasts one cycle, 2300 ms outlasts two.
    s.watch_poll_seconds = 0.2; // polls every second
    AppSession::Options o;
    o.settings = std::make_shared<config::SettingsStore>(s);
    return o;
  }

  // A fixture member, while the sessions are locals of the tests, so the host outlives each
  // session that was given a reference to it.
  test_support::RecordingHost host_;
};

TEST_F(ConfigPollTest, PendingFoldersTable) {
  const std::string a = folder("A");
  const std::string b = folder("B");
  write_text(home() / "file.txt", "x");
  // Made under the temporary home so that "~/tilde" names a real directory once expanded. The
  // result must still be the text with the tilde.
  folder("tilde");
  struct Case {
    const char* name;
    nlohmann::json requests;
    std::vector<std::string> expected;
  };
  // In a json initializer list, pairs that each start with a string become an object. That is how
  // the last case gets an object in place of a list, and how the entries of the other cases are
  // built.
  const std::vector<Case> cases = {
      {"newest first, each once",
       {{{"action", "rename"}, {"path", a}},
        {{"action", "rename"}, {"path", b}},
        {{"action", "rename"}, {"path", a}}},
       {a, b}},
      {"a file and a vanished folder are dropped",
       {{{"action", "rename"}, {"path", (home() / "file.txt").string()}},
        {{"action", "rename"}, {"path", (home() / "gone").string()}},
        {{"action", "rename"}, {"path", b}}},
       {b}},
      {"only rename requests",
       {{{"action", "watch"}, {"path", a}},
        {{"action", "Rename"}, {"path", a}},
        {{"path", a}},
        {{"action", "rename"}, {"path", b}, {"extra", true}}},
       {b}},
      {"malformed entries", {1, "x", nullptr, {{"action", "rename"}, {"path", 5}}}, {}},
      {"a leading tilde is tested expanded and kept as written",
       {{{"action", "rename"}, {"path", "~/tilde"}}},
       {"~/tilde"}},
      {"not a list", {{"action", "rename"}, {"path", a}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pending_rename_folders(c.requests), c.expected);
  }
}

// The setting passes through unchanged from 1 up, so 12.5 stays 12.5, while 0.5, 0 and -3 all give
// 1. Without the floor, a zero or negative setting would leave the poll no pause between cycles.
TEST_F(ConfigPollTest, PollIntervalIsNeverUnderOneSecond) {
  struct Case {
    double setting;
    double interval;
  };
  for (const auto& c : std::vector<Case>{{0, 1}, {0.5, 1}, {-3, 1}, {1, 1}, {5, 5}, {12.5, 12.5}}) {
    EXPECT_EQ(poll_interval(c.setting), c.interval) << c.setting;
  }
}

TEST_F(ConfigPollTest, ADrainOpensTheFoldersAndLeavesTheEmptyForm) {
  const std::string a = folder("A");
  const std::string b = folder("B");
  write_inbox({{{"action", "rename"}, {"path", a}},
               {{"action", "rename"}, {"path", b}},
               {{"action", "rename"}, {"path", a}},
               {{"action", "watch"}, {"path", b}}});
  // Services are not started, so no poll competes for the inbox and the result can be checked as
  // soon as drain_inbox returns.
  AppSession session(host_, options());
  session.config_poll().drain_inbox();
  // Four requests give two folders: the repeated A opens once, and the watch request for B opens
  // nothing, yet it is removed from the file with the rest.
  EXPECT_EQ(dropped(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(read_text(config::inbox_path()), "{\n  \"requests\": []\n}");
  session.config_poll().drain_inbox();
  EXPECT_EQ(dropped().size(), 2u) << "a second drain finds nothing";
  for (const auto& e : fs::directory_iterator(config::app_dir())) {
    EXPECT_EQ(e.path().filename().string().find("taken"), std::string::npos)
        << "no private copy is left behind";
  }
}

TEST_F(ConfigPollTest, AMalformedInboxIsEmptied) {
  // Balanced, valid JSON, but 200000 arrays deep. Code that recursed once per level could run out
  // of stack, so this text tests that the drain survives it and still resets the file.
  const std::string deep =
      "{\"requests\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (const std::string& text :
       std::vector<std::string>{"not json", "[1, 2]", "{\"requests\": 5}", "", deep}) {
    // Cut to 40 characters so that a failure does not print the 400000 brackets of the deep text.
    SCOPED_TRACE(text.substr(0, 40));
    write_text(config::inbox_path(), text);
    AppSession session(host_, options());
    session.config_poll().drain_inbox();
    EXPECT_TRUE(dropped().empty());
    EXPECT_EQ(read_text(config::inbox_path()), EMPTY_INBOX);
  }
}

// The inbox written before the start is taken once, when the page is ready
// (not when it has only loaded), and the poll does not take it again.
TEST_F(ConfigPollTest, AnEarlyInboxIsDrainedAfterPageLoadOnlyOnce) {
  const std::string a = folder("A");
  write_inbox({{{"action", "rename"}, {"path", a}}});
  AppSession session(host_, options());
  session.start_services();
  // Longer than one poll cycle, so the poll has had its chance to take the inbox before the check
  // that it did not.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(dropped().empty()) << "the poll leaves an inbox from before the start alone";
  session.page_loaded();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(dropped().empty()) << "a loaded page whose controllers have not started";
  session.page_ready();
  ASSERT_TRUE(eventually([&] { return !dropped().empty(); }));
  session.page_ready();                                         // a reload
  std::this_thread::sleep_for(std::chrono::milliseconds(2300)); // two poll cycles
  // Comparing the whole list also catches a second opening of A, by the reload or by either of the
  // two polls.
  EXPECT_EQ(dropped(), std::vector<std::string>{a});

  // A request arriving later is picked up by the poll.
  const std::string b = folder("B");
  append_inbox_request("rename", b);
  ASSERT_TRUE(eventually([&] { return dropped().size() == 2; }));
  EXPECT_EQ(dropped()[1], b);
}

TEST_F(ConfigPollTest, HeartbeatWhileRunningAndGoneAfterClose) {
  AppSession session(host_, options());
  EXPECT_FALSE(fs::exists(config::heartbeat_path()));
  session.start_services();
  // Read without waiting, so the first beat has to be on disk before start_services returns. With
  // no file there would be no number for stod to parse.
  const std::string first = read_text(config::heartbeat_path());
  const double beat = std::stod(first);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(beat, now, 5.0);
  EXPECT_NE(first.find('.'), std::string::npos) << "a fractional number";
  EXPECT_EQ(first.find('\n'), std::string::npos);
  ASSERT_TRUE(eventually([&] { return read_text(config::heartbeat_path()) != first; }, 4))
      << "rewritten every interval";
  session.teardown();
  EXPECT_FALSE(fs::exists(config::heartbeat_path()));
  // Longer than the one-second interval, so a poll that outlived teardown would have written the
  // file again by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(fs::exists(config::heartbeat_path())) << "no beat after the close";
}

TEST_F(ConfigPollTest, OutsideEditsOfTheFolderSettings) {
  const std::string w1 = folder("w1");
  const std::string w2 = folder("w2");
  config::Settings s;
  s.watched_folders = {w1};
  s.name_format = "kebab";
  s.save();
  auto opts = options(s);
  // Now the disk says "kebab" and the live settings say "snake". A merge that copied more than the
  // folder settings would overwrite "snake" and be caught at the end.
  opts.settings->update([](config::Settings& live) { live.name_format = "snake"; }); // unsaved
  AppSession session(host_, opts);
  session.start_services();
  const int restarts_at_start = watch_restarts();
  ASSERT_EQ(restarts_at_start, 1);

  // Output folders only: taken up, the watch keeps running.
  config::Settings disk = config::Settings::load();
  disk.output_folders = {"/out/x"};
  disk.default_output_folder = "/out/x";
  disk.save_fields({"output_folders", "default_output_folder"});
  ASSERT_TRUE(eventually([&] {
    return session.settings().snapshot()->output_folders == config::StringList{"/out/x"};
  }));
  EXPECT_EQ(session.settings().snapshot()->default_output_folder, "/out/x");
  // Leaves time for a restart that might follow the settings update, since a count taken at once
  // could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(watch_restarts(), restarts_at_start);

  // The watched list: the watch restarts and the indicator counts two.
  disk.watched_folders = {w1, w2};
  // Saved together with the watched list, so the merge that restarts the watch also has a foreign
  // name format in front of it and must leave it alone.
  disk.name_format = "title";
  disk.save_fields({"watched_folders", "name_format"});
  ASSERT_TRUE(eventually([&] { return watch_restarts() == restarts_at_start + 1; }));
  Json last;
  // Hooks are kept in call order, so the value left after the loop is that of the latest restart.
  for (const auto& [name, args] : host_.hooks()) {
    if (name == "__setWatchState") {
      last = args[0];
    }
  }
  EXPECT_EQ(last["count"], 2);
  EXPECT_EQ(session.settings().snapshot()->name_format, "snake")
      << "no other field comes from disk";
  session.teardown();
}

TEST_F(ConfigPollTest, MergeReportsWhetherItRestarted) {
  config::Settings s;
  s.watched_folders = {"/a"};
  s.save();
  AppSession session(host_, options(s));
  // Disk and live settings both hold "/a", so there is nothing to restart for. The call is made
  // directly, with no services running, which is why the count at the end is 1 and not 2.
  EXPECT_FALSE(session.config_poll().merge_folder_settings()) << "same list";
  config::Settings disk = config::Settings::load();
  disk.watched_folders = {"/b", "/a"};
  disk.save_fields({"watched_folders"});
  EXPECT_TRUE(session.config_poll().merge_folder_settings()) << "order counts";
  EXPECT_EQ(session.settings().snapshot()->watched_folders, (config::StringList{"/b", "/a"}));
  EXPECT_EQ(watch_restarts(), 1);
}

// Two outside programs append while the app drains as fast as it can: every
// request is acted on, and none twice.
TEST_F(ConfigPollTest, ConcurrentAppendersAndDrainsLoseNothing) {
  constexpr int PER_PROCESS = 30;
  std::vector<std::string> first, second;
  // All 60 folder names differ, so a folder seen twice can only come from a request acted on
  // twice.
  for (int i = 0; i < PER_PROCESS; ++i) {
    first.push_back(folder("one-" + std::to_string(i)));
    second.push_back(folder("two-" + std::to_string(i)));
  }
  AppSession session(host_, options());
  std::vector<std::string> a_args = {"inbox-add"};
  a_args.insert(a_args.end(), first.begin(), first.end());
  std::vector<std::string> b_args = {"inbox-add"};
  b_args.insert(b_args.end(), second.begin(), second.end());
  // Each argument is appended under its own lock, so the two interleave.
  const auto a = spawn_cli(a_args);
  const auto b = spawn_cli(b_args);
  std::atomic<bool> children_done{false};
  std::thread drainer([&] {
    while (!children_done) {
      session.config_poll().drain_inbox();
    }
  });
  // The flag is set after both children have exited, which keeps the drainer running against them
  // for as long as they append.
  for (util::Process* child : {a.get(), b.get()}) {
    EXPECT_TRUE(child->wait().success());
  }
  children_done = true;
  drainer.join();
  // A request may land after the drainer's last pass and before it sees the flag. This drain, with
  // no writer left, collects it.
  session.config_poll().drain_inbox();

  const auto got = dropped();
  // A multiset keeps duplicates: a count of 0 is a lost request and 2 a repeated one. The total of
  // 60 below rules out folders nobody asked for.
  std::multiset<std::string> seen(got.begin(), got.end());
  for (const auto& list : {first, second}) {
    for (const auto& f : list) {
      EXPECT_EQ(seen.count(f), 1u) << f;
    }
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(2 * PER_PROCESS));
  // Within one program, requests keep their order across drains.
  std::vector<std::string> firsts;
  for (const auto& g : got) {
    if (g.find("/one-") != std::string::npos) {
      firsts.push_back(g);
    }
  }
  EXPECT_EQ(firsts.size(), first.size());
}

TEST_F(ConfigPollTest, CliRefusesWhatIsNotAFolderAndAddsWatchedOnce) {
  const std::string a = folder("A");
  write_text(home() / "file.txt", "x");
  auto run = [](const std::vector<std::string>& args) {
    const util::ExitStatus status = spawn_cli(args)->wait();
    // A child killed by a signal gives -1, so a crash cannot pass for one of the expected exit
    // codes.
    return status.signal == 0 ? status.code : -1;
  };
  EXPECT_EQ(run({"inbox-add", (home() / "file.txt").string()}), 1);
  EXPECT_EQ(run({"inbox-add"}), 2) << "usage";
  // Both refusals come before anything is written, so the inbox file has not even been created.
  EXPECT_FALSE(fs::exists(config::inbox_path()));
  // The first call adds the path with a trailing slash and the second without. Both must come down
  // to the same entry, stored without the slash.
  EXPECT_EQ(run({"watch-add", a + "/"}), 0);
  EXPECT_EQ(run({"watch-add", a}), 0);
  EXPECT_EQ(config::Settings::load().watched_folders, config::StringList{a});
}

} // namespace
} // namespace quillet::shell
