/*
 * Follows watched files from a batch to rename proposals: the service gets an engine, the engine
 * asks a fake model server for names, and proposals and status lines come back through callbacks.
 * One test starts the polling thread and guards the collected results with a lock; others call
 * handle_batch() directly and need none. The fixture's settings feed both the store and the
 * engine, so a test changes them before building either. The last test adds a server manager and
 * counts how often it spawns a server.
 */
#include "core/watch/watch_service.h"

#include "core/server/llama_program.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/server/server_manager.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::watch {
namespace {

using test_support::write_text;

class WatchServiceTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    settings_ = std::make_shared<config::Settings>();
    // Has to name the same folder as watched(), which builds its paths from home().
    settings_->watched_folders = {"~/watched"};
    settings_->watch_poll_seconds = 0.05;
    settings_->base_url = server_.base_url();
    settings_->max_retries = 0;
    settings_->name_format = "kebab";
    history_ = std::make_shared<journal::History>();
  }

  // Reads settings_ when called, so a changed base_url must be set first. The engine shares
  // history_ with the service under test.
  std::shared_ptr<engine::Engine> make_engine() {
    // As the app does: the server Quillet starts takes its own key.
    return std::make_shared<engine::Engine>(
        model::create_backend(server::with_managed_key(*settings_)), history_);
  }

  std::string watched(const std::string& name) const {
    return (home() / "watched" / name).string();
  }

  test_support::ModelServer server_;
  // A store holding the settings as the test left them.
  std::shared_ptr<config::SettingsStore> store() {
    return std::make_shared<config::SettingsStore>(*settings_);
  }

  std::shared_ptr<config::Settings> settings_;
  std::shared_ptr<journal::History> history_;
  std::vector<std::string> statuses_;
  std::vector<engine::RenameProposal> proposals_;
};
// The service on its own polling thread; these run under ThreadSanitizer too.
class WatchServiceConcurrencyTest : public WatchServiceTest {};

TEST_F(WatchServiceConcurrencyTest, NewFileBecomesOneProposalAndOwnRenamesAreIgnored) {
  write_text(watched("existing.txt"), "already here");
  // Guards proposals_ and statuses_, which the callbacks fill while the service's thread runs.
  std::mutex lock;
  WatchService service(
      store(), nullptr, history_,
      [&](const auto& proposals) {
        std::lock_guard g(lock);
        proposals_.insert(proposals_.end(), proposals.begin(), proposals.end());
      },
      [&](const std::string& text) {
        std::lock_guard g(lock);
        statuses_.push_back(text);
      },
      nullptr, [&] { return make_engine(); });
  // The one file counted is existing.txt. Being there before the start, it must not become a
  // proposal, which the size check at the end confirms.
  EXPECT_EQ(service.start(), 1);
  write_text(watched("invoice.txt"), "Invoice from ACME 2024-03-15 for harbor rent");
  // The app renames a file in the watched folder: neither name is reported.
  write_text(watched("renamed-by-app.txt"), "x");
  // Each pair is the old name, then the new one. This must be noted before the poller finds the
  // file settled, or it would be analysed like invoice.txt.
  service.note_renamed({{watched("before.txt"), watched("renamed-by-app.txt")}});
  // Waits up to 400 times 25 ms, about 10 s, for the first proposal.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard g(lock);
      if (!proposals_.empty()) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Leaves time for about four more polls at 0.05 s, so that a wrong second proposal would show up
  // before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service.stop();
  std::lock_guard g(lock);
  ASSERT_EQ(proposals_.size(), 1u);
  EXPECT_EQ(proposals_[0].path, watched("invoice.txt"));
  EXPECT_EQ(proposals_[0].profile_name, "document") << "auto mode";
  EXPECT_TRUE(proposals_[0].ok());
  EXPECT_EQ(statuses_.front(), "Analysing 1 new file\u2026");
  EXPECT_EQ(statuses_.back(), "1 file ready for review");
}

TEST_F(WatchServiceTest, WithoutAnEngineFilesWaitAndComeBack) {
  int factory_calls = 0;
  // The factory captures this variable by reference: it returns null for the first batch, and the
  // engine assigned later for the second.
  std::shared_ptr<engine::Engine> engine;
  WatchService service(
      store(), nullptr, history_,
      [&](const auto& p) { proposals_.insert(proposals_.end(), p.begin(), p.end()); },
      [&](const std::string& text) { statuses_.push_back(text); }, nullptr,
      [&]() -> std::shared_ptr<engine::Engine> {
        ++factory_calls;
        return engine;
      });
  // Priming the watcher by hand instead of calling start() keeps the whole test on this thread.
  service.watcher().prime();
  write_text(watched("a.txt"), "harbor lantern");
  service.handle_batch({watched("a.txt")});
  EXPECT_EQ(statuses_.back(), "Watched files are waiting \u2014 no model server yet");
  EXPECT_TRUE(proposals_.empty());
  // Forgotten: the same file is sighted and reported again later.
  engine = make_engine();
  service.handle_batch({watched("a.txt")});
  // The factory is asked again for the second batch, so a null answer is not remembered.
  EXPECT_EQ(factory_calls, 2);
  ASSERT_EQ(proposals_.size(), 1u);
  EXPECT_EQ(statuses_.back(), "1 file ready for review");
}

TEST_F(WatchServiceTest, AnalysisFailureIsReported) {
  // Must come before make_engine(), which builds the backend from these settings.
  settings_->base_url = test_support::unused_base_url();
  // The engine is handed over ready-made, without a factory. FAIL() in the proposal callback shows
  // that a failed analysis delivers no proposals at all.
  WatchService service(
      store(), make_engine(), history_, [&](const auto&) { FAIL(); },
      [&](const std::string& text) { statuses_.push_back(text); });
  write_text(watched("a.txt"), "x");
  service.handle_batch({watched("a.txt")});
  // Finding the text at position 0 means the status begins with it; the rest is left open.
  EXPECT_EQ(statuses_.back().rfind("Watch analysis failed: Cannot reach model server at", 0), 0u);
}

TEST_F(WatchServiceTest, IndexedFilesAreKnown) {
  write_text(watched("indexed.txt"), "x");
  history_->index_file(watched("indexed.txt"), "text", "x");
  // Only the proposal callback is given, so this also shows that the service can be built and
  // ticked without a status callback, run policy or engine factory.
  WatchService service(store(), nullptr, history_, [&](const auto&) {});
  auto& w = service.watcher();
  w.scan_once();
  EXPECT_TRUE(w.scan_once().empty());
  service.idle_tick(); // no server manager: nothing happens
}

// A watched batch treats the server Quillet started as a Rename run does: a
// server that answers only with its own errors is restarted as wedged in the
// middle of the batch, and a long batch is planned in parts with the server
// recycled between them.
TEST_F(WatchServiceTest, BatchesFollowTheServerPolicy) {
  struct Case {
    const char* name;
    // Reaches the fake server as JSON text in an environment variable, so it has to be set before
    // the server is spawned.
    nlohmann::json script; // the fake llama-server's
    std::int64_t recycle_after_files;
    int files;
    int named;                                               // files that got a name
    std::vector<std::pair<std::string, std::string>> logged; // logger, line
    // Includes the first start. Wedged: one start and one restart make 2. Recycled: five files go
    // in parts of 2, 2 and 1, so two recycles after the first start make 3.
    int spawns;
  };
  // In the wedged row the three files bring three errors in a row, just enough for the restart
  // line, and none gets a name. In the recycled row there is no part left after the fifth file, so
  // the log stops at 4/5.
  const std::vector<Case> cases = {
      {"wedged",
       {{"rules", {{{"status", 500}, {"reply", "model crashed"}}}}},
       0,
       3,
       0,
       {{"server", "server manager: 3 consecutive server errors \u2014 backend looks wedged, "
                   "restarting"}},
       2},
      {"recycled",
       nlohmann::json::object(),
       2,
       5,
       5,
       {{"watch", "recycling the model server to keep inference fast (2/5 files)"},
        {"watch", "recycling the model server to keep inference fast (4/5 files)"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "watched-" + std::string(c.name);
    // Rows share one home, so each gets a folder of its own to keep its files apart.
    settings_->watched_folders = {"~/" + dir};
    // With nothing answering at either address, the batch depends on a server that the manager
    // starts itself.
    settings_->base_url = test_support::unused_base_url();
    settings_->fallback_base_url = test_support::unused_base_url();
    settings_->llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
    settings_->model_gguf = (home() / "model.gguf").string();
    settings_->recycle_after_files = c.recycle_after_files;
    write_text(home() / "model.gguf", "weights");
    ::setenv("QUILLET_FAKE_LLAMA", c.script.dump().c_str(), 1);
    // Short delays keep the restarts from slowing the test.
    server::ManagerTiming timing;
    timing.respawn_delay_s = 0.05;
    timing.poll_interval_s = 0.05;
    timing.term_grace_s = 2.0;
    auto manager = std::make_shared<server::ServerManager>(store(), timing);
    // Both captures must be in place before the batch runs, because the spawn count below includes
    // the first start.
    test_support::LogCapture server_log("server");
    test_support::LogCapture watch_log("watch");
    // The fixture lives through all rows, so the proposals of the row before have to go.
    proposals_.clear();
    {
      // The service ends with this block while the manager lives on, so a restart still under way
      // can finish and be counted.
      WatchService service(
          store(), nullptr, history_,
          [&](const auto& p) { proposals_.insert(proposals_.end(), p.begin(), p.end()); }, {},
          std::make_shared<server::RunPolicy>(manager), [&] { return make_engine(); });
      std::vector<std::string> paths;
      for (int i = 0; i < c.files; ++i) {
        const auto path = home() / dir / ("scan" + std::to_string(i) + ".txt");
        write_text(path, "Garden invoice");
        paths.push_back(path.string());
      }
      service.handle_batch(paths);
    }
    // Files that failed still get a proposal: the wedged row expects 3 proposals and 0 names.
    ASSERT_EQ(proposals_.size(), static_cast<std::size_t>(c.files));
    // All files hold the same text, so a set would shrink if two of them were given the same name.
    std::set<std::string> names;
    for (const auto& p : proposals_) {
      if (p.ok()) {
        names.insert(*p.new_name);
      }
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.named)) << "each named file, distinctly";
    for (const auto& [logger, line] : c.logged) {
      EXPECT_TRUE((logger == "server" ? server_log : watch_log).contains(line)) << line;
    }
    auto spawns = [&] {
      int n = 0;
      for (const auto& line : server_log.lines()) {
        n += line.rfind("server manager: spawning", 0) == 0 ? 1 : 0;
      }
      return n;
    };
    // The third error of the wedged row comes with its last file, so the new spawn may follow only
    // after handle_batch() has returned. Polling for up to 10 s allows for that.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (spawns() < c.spawns && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(spawns(), c.spawns);
    // Ends this row's server before the next row sets a new script and builds its own manager.
    manager->shutdown();
    ::unsetenv("QUILLET_FAKE_LLAMA");
  }
}

} // namespace
} // namespace quillet::watch
