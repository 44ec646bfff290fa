// A run against the model server as llama-server really behaves: it loads its
// model after every start, refuses requests without its key, and may have no
// vision projector. Through the app session, as the Rename page drives it.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/model/vision_backend.h"
#include "shell/app_session.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class RealServerTest : public testing::HomeTest {
protected:
  void TearDown() override {
    session_.reset();
    ::unsetenv("QUILLET_FAKE_LLAMA");
  }

  void open_session(const config::Settings& s, RuntimeTiming timing = {}) {
    AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(s);
    options.runtime_timing = timing;
    session_ = std::make_unique<AppSession>(host_, options);
  }

  // Analyses `folder`; returns the cards by old name and the "done" push.
  std::pair<std::map<std::string, Json>, Json> analyze(const fs::path& folder) {
    const std::size_t before = host_.pushes().size();
    Json started = session_->call("rename_analyze", Json::array({folder.string(), Json::object()}));
    EXPECT_EQ(started["ok"], true) << started.dump();
    std::map<std::string, Json> rows;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      auto pushes = host_.pushes();
      for (std::size_t i = before; i < pushes.size(); ++i) {
        if (pushes[i].event == "card") {
          rows[pushes[i].payload["row"]["oldName"].get<std::string>()] = pushes[i].payload["row"];
        } else if (pushes[i].event == "done" || pushes[i].event == "failed") {
          return {rows, pushes[i].payload};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the run never ended";
    return {rows, Json()};
  }

  testing::RecordingHost host_;
  std::unique_ptr<AppSession> session_;
};

// The managed server dies in the middle of a batch; the one started again
// loads its model for a while. The files wait for the load: none fails, the
// server is started once more, and nothing kills it while it loads.
TEST_F(RealServerTest, ServerKilledMidBatchThatLoadsAgainCostsTimeNotFiles) {
  const fs::path dir = home() / "batch";
  for (int i = 0; i < 8; ++i) {
    write_text(dir / ("note" + std::to_string(i) + ".txt"),
               "Invoice number " + std::to_string(i) + " for garden supplies");
  }
  write_text(home() / "model.gguf", "weights");
  write_text(home() / "script.json", nlohmann::json{{"crash_after", 3},
                                                    {"load_seconds", 2.0},
                                                    {"once_marker", (home() / "crashed").string()}}
                                         .dump());
  ::setenv("QUILLET_FAKE_LLAMA", (home() / "script.json").c_str(), 1);
  config::Settings s;
  s.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  s.fallback_base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  s.manage_server = true;
  s.llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  s.model_gguf = (home() / "model.gguf").string();
  s.request_timeout = 20;
  RuntimeTiming timing;
  timing.manager.respawn_delay_s = 0.1;
  timing.manager.poll_interval_s = 0.05;
  testing::LogCapture log("server");
  open_session(s, timing);
  session_->start_services();

  auto [rows, done] = analyze(dir);
  EXPECT_EQ(done["ok"], 8) << done.dump();
  EXPECT_EQ(done["errors"], 0);
  EXPECT_EQ(rows.size(), 8u);
  for (const auto& [name, row] : rows) {
    EXPECT_EQ(row["ok"], true) << name << ": " << row.dump();
  }
  EXPECT_TRUE(fs::exists(home() / "crashed")) << "the server did die mid-batch";
  int spawns = 0;
  for (const auto& line : log.lines()) {
    spawns += line.rfind("server manager: spawning", 0) == 0 ? 1 : 0;
    EXPECT_EQ(line.find("looks wedged"), std::string::npos) << line;
  }
  EXPECT_EQ(spawns, 2) << "started once, and once more after the crash";
}

// A server on another computer with an API key and no vision projector: the
// key goes with every request, probes included, the grammar and a bound on
// the reply with every naming request; images fail at once with words of
// their own, and the text files get their names.
TEST_F(RealServerTest, KeyedServerWithoutVision) {
  testing::ModelServerOptions options;
  options.api_key = "secret-key";
  options.vision = false;
  testing::ModelServer server(options);
  server.start();
  const fs::path dir = home() / "mixed";
  write_text(dir / "letter.txt", "Dear tenant, the rent for March is due.");
  write_text(dir / "list.txt", "Shopping list: apples, bread, coffee beans.");
  testing::make_jpeg(dir / "IMG_0001.jpg", 64, 48);
  testing::make_png(dir / "shot.png", 40, 30, false);
  config::Settings s;
  s.base_url = server.base_url();
  s.api_key = "secret-key";
  s.fallback_base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  s.manage_server = false;
  open_session(s);

  auto [rows, done] = analyze(dir);
  EXPECT_EQ(done["ok"], 2) << done.dump();
  for (const char* name : {"letter.txt", "list.txt"}) {
    EXPECT_EQ(rows[name]["ok"], true) << name;
  }
  for (const char* name : {"IMG_0001.jpg", "shot.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rows[name]["ok"], false);
    EXPECT_EQ(rows[name]["errorRaw"], model::NO_VISION_TEXT);
    EXPECT_EQ(rows[name]["errorHead"], "The model server can't read images");
  }
  // Once for the status's key check, once for what the run needs to know.
  EXPECT_EQ(server.count("/props"), 2);
  for (const auto& r : server.requests()) {
    if (r.path != "/health") {
      EXPECT_EQ(r.headers.at("Authorization"), "Bearer secret-key") << r.path;
    }
  }
  const auto chats = server.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 2u) << "no image was sent to a server that cannot read it";
  for (const auto& chat : chats) {
    const auto body = chat.json();
    EXPECT_TRUE(body.contains("grammar"));
    ASSERT_TRUE(body.contains("max_tokens"));
    EXPECT_GE(body["max_tokens"].get<int>(), 64);
  }

  // The same folder with a wrong key: every file says so, and no retry.
  session_->settings().update([](config::Settings& live) { live.api_key = "stale"; });
  server.clear_requests();
  auto again = analyze(dir);
  EXPECT_EQ(again.second.value("message", ""), model::KEY_REFUSED_TEXT) << again.second.dump();
  EXPECT_EQ(server.count("/v1/chat/completions"), 0);
}

} // namespace
} // namespace quillet::shell

namespace quillet::shell {
namespace {

// After the model was released while idle, a Search wakes it, as a Rename
// does, and the model judges the files instead of a keyword match.
TEST_F(RealServerTest, ASearchWakesAModelReleasedWhileIdle) {
  write_text(home() / "model.gguf", "weights");
  config::Settings s;
  s.base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  s.fallback_base_url = "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1";
  s.manage_server = true;
  s.llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
  s.model_gguf = (home() / "model.gguf").string();
  s.idle_release_seconds = 0.3;
  s.request_timeout = 20;
  RuntimeTiming timing;
  timing.cold_poll_s = 0.05;
  timing.warm_poll_s = 0.05;
  timing.manager.poll_interval_s = 0.05;
  open_session(s, timing);
  session_->start_services();
  // The status goes to Ready, then to Asleep once the model is released.
  auto status_seen = [&](const std::string& state) {
    for (const auto& [name, args] : host_.hooks()) {
      if (name == "__status" && args.at(0).value("state", "") == state) {
        return true;
      }
    }
    return false;
  };
  while (!status_seen("asleep")) {
    ASSERT_TRUE(host_.wait_for_event(host_.events(), std::chrono::seconds(30)) ||
                status_seen("asleep"))
        << "the model was never released";
  }
  ASSERT_TRUE(status_seen("ok")) << "it was ready before it slept";

  const fs::path folder = home() / "docs";
  write_text(folder / "a.txt", "garden invoice for March");
  session_->history()->index_file((folder / "a.txt").string(), "text", "garden invoice for March");
  const std::size_t before = host_.pushes().size();
  ASSERT_EQ(session_->call("search_search", Json::array({folder.string(), "garden"}))["ok"], true);
  Json end;
  for (std::size_t looked = before; end.is_null();) {
    const auto pushes = host_.pushes();
    for (std::size_t i = looked; i < pushes.size(); ++i) {
      if (pushes[i].page == "search" &&
          (pushes[i].event == "results" || pushes[i].event == "error")) {
        end = pushes[i].payload;
      }
    }
    looked = pushes.size();
    if (end.is_null()) {
      ASSERT_TRUE(host_.wait_for_push(looked)) << "the search never ended";
    }
  }
  EXPECT_EQ(end.value("mode", ""), "AI judge") << end.dump();
}

} // namespace
} // namespace quillet::shell
