// The Settings page's model download: its throttled pushes, one download at
// a time, cancel and resume, failures, and a shutdown or session teardown
// that stops it.

#include "shell/bridges/settings_api.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/util/hashing.h"
#include "shell/app_session.h"
#include "shell/bridges/settings_api_fixture.h"
#include "support/file_server.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Runs the bridge's real download against a local file server. The spec describes two small files
// by name, size and hash, and the server offers them under the paths that the download asks for.
class DownloadBridgeTest : public SettingsApiTest {
protected:
  // The bytes come first because the sizes and hashes in the spec are worked out from them. A test
  // that changes model_bytes_ later must update the spec and serve the file again, or the download
  // won't match what the spec says.
  void SetUp() override {
    // Three whole chunks and a partial one, so the model arrives in several steps and doesn't end
    // on a chunk boundary.
    model_bytes_ = bytes(3 * server::CHUNK + 4321, 7);
    proj_bytes_ = bytes(server::CHUNK / 2, 11);
    spec_.key = "tiny";
    spec_.display_name = "Tiny VL (Test)";
    spec_.model = {"tiny.gguf", "org/tiny", "abc", util::sha256_hex(model_bytes_),
                   static_cast<std::int64_t>(model_bytes_.size())};
    spec_.mmproj = {"tiny-proj.gguf", "org/tiny", "abc", util::sha256_hex(proj_bytes_),
                    static_cast<std::int64_t>(proj_bytes_.size())};
    hub_.serve("/org/tiny/resolve/abc/tiny.gguf", {model_bytes_});
    hub_.serve("/org/tiny/resolve/abc/tiny-proj.gguf", {proj_bytes_});
    server::set_download_sources({hub_.base_url(), ""});
  }
  // The sources are set outside the fixture object, so they are put back here; otherwise a later
  // test would still be sent to this test's server.
  void TearDown() override { server::set_download_sources({}); }

  static std::string bytes(std::size_t n, int seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      // A fixed pattern, so each run has the same hashes. Seed 7 starts with 7, 138, 18, the last
      // being (2 * 131 + 7) % 251, and another seed differs from the first byte on.
      out[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return out;
  }
  // Hands the bridge the spec as it is now, so a test that edits spec_ does that before calling
  // this.
  std::unique_ptr<SettingsApi> api() {
    auto a = make_api();
    a->set_model(spec_);
    return a;
  }
  std::int64_t total() const { return spec_.total_bytes(); }

  std::string model_bytes_;
  std::string proj_bytes_;
  server::ModelSpec spec_;
  test_support::FileServer hub_;
};

TEST_F(DownloadBridgeTest, DownloadsWithThrottledProgressAndInstalls) {
  auto a = api();
  EXPECT_EQ(a->model_status()["canDownload"], true);
  EXPECT_EQ(a->model_status()["text"],
            "Not installed \u2014 Tiny VL (Test), ~0.0 GB one-time download.");
  EXPECT_EQ(a->download_model()["ok"], true);
  const Json end = wait_for_end();
  ASSERT_EQ(end["done"], true) << end.dump();
  EXPECT_EQ(end["percent"], 100);
  EXPECT_EQ(end["text"], "\u2713  Tiny VL (Test) installed.");
  EXPECT_EQ(end["status"]["text"], "\u2713  Tiny VL (Test) installed.");
  EXPECT_EQ(end["status"]["canDownload"], false);
  EXPECT_EQ(read_text(spec_.model_path()), model_bytes_);
  EXPECT_EQ(read_text(spec_.mmproj_path()), proj_bytes_);

  const auto pushes = download_pushes();
  const auto times = push_times();
  ASSERT_GE(pushes.size(), 3u);
  ASSERT_EQ(times.size(), pushes.size()) << "this bridge pushes only download events";
  int last = -1;
  // The last push is left out because it is the final event, with its own text. The others must be
  // progress.
  for (std::size_t i = 0; i + 1 < pushes.size(); ++i) {
    const int percent = pushes[i]["percent"];
    EXPECT_GE(percent, last) << "never goes back";
    // Only a repeated percentage has to wait; a new one may be pushed at once. The limit is
    // slightly under a quarter second because the times are taken when the push arrives, not when
    // it was decided.
    if (i > 0 && percent == last) {
      EXPECT_GE(std::chrono::duration<double>(times[i] - times[i - 1]).count(), 0.24)
          << "a repeated percentage waits a quarter second";
    }
    last = percent;
    const std::string text = pushes[i]["text"];
    EXPECT_EQ(text.rfind("Downloading\u2026 " + std::to_string(percent) + "%  (", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 11), " / 0.00 GB)") << text;
  }
  EXPECT_EQ(pushes[pushes.size() - 2]["percent"], 100);
  EXPECT_FALSE(a->downloading());
}

TEST_F(DownloadBridgeTest, ASecondDownloadIsRefusedAndCancelKeepsThePartForAResume) {
  auto a = api();
  std::promise<Json> second;
  bool asked = false;
  on_push_ = [&](const std::string&, const Json& p) {
    // On the download thread, during the first file.
    if (!asked && p.contains("percent") && !p.contains("done")) {
      asked = true;
      second.set_value(a->download_model());
      a->cancel_download();
    }
  };
  ASSERT_EQ(a->download_model()["ok"], true);
  const Json refused = second.get_future().get();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "A download is already running.");
  const Json end = wait_for_end();
  EXPECT_EQ(end["cancelled"], true) << end.dump();
  EXPECT_EQ(end["text"], "Download cancelled.");
  EXPECT_EQ(end["status"]["canDownload"], true);
  const fs::path part = config::models_dir() / "tiny.gguf.part";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = static_cast<std::int64_t>(fs::file_size(part));
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, spec_.model.size);

  // The resume starts where the part ends, and its first push says so.
  on_push_ = nullptr;
  // Must come before the new download, or wait_for_end would find the earlier cancelled event and
  // return at once.
  clear_pushes();
  const std::size_t requests_before = hub_.requests().size();
  ASSERT_EQ(a->download_model()["ok"], true);
  const Json done = wait_for_end();
  ASSERT_EQ(done["done"], true) << done.dump();
  const auto pushes = download_pushes();
  ASSERT_FALSE(pushes.empty());
  // The kept bytes count against the total of both files, rounded down to a whole percent, so the
  // progress doesn't start again at zero.
  EXPECT_GE(pushes[0]["percent"].get<int>(), static_cast<int>(kept * 100 / total()));
  const auto requests = hub_.requests();
  ASSERT_GT(requests.size(), requests_before);
  // The index is the number of requests made before the resume, so this is the first new one. The
  // open-ended range asks for everything from the first missing byte.
  EXPECT_EQ(requests[requests_before].headers.at("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_text(spec_.model_path()), model_bytes_);
}

TEST_F(DownloadBridgeTest, AnInstalledFileCountsFromTheStart) {
  write_text(spec_.model_path(), model_bytes_);
  auto a = api();
  ASSERT_EQ(a->download_model()["ok"], true);
  ASSERT_EQ(wait_for_end()["done"], true);
  const auto pushes = download_pushes();
  ASSERT_GE(pushes.size(), 2u);
  // The model is about three of the three and a half chunks in total, so the first push is already
  // at 85 percent or more.
  EXPECT_GE(pushes[0]["percent"].get<int>(), static_cast<int>(spec_.model.size * 100 / total()));
}

TEST_F(DownloadBridgeTest, AFailedDownloadIsPushedAsAnError) {
  // Serving the same path again replaces the working file from SetUp with one that fails.
  hub_.serve("/org/tiny/resolve/abc/tiny.gguf", {"", test_support::ServedFile::Mode::Fail});
  auto a = api();
  ASSERT_EQ(a->download_model()["ok"], true);
  const Json end = wait_for_end();
  ASSERT_TRUE(end.contains("error")) << end.dump();
  const std::string error = end["error"];
  EXPECT_EQ(error.rfind("could not download tiny.gguf: ", 0), 0u) << error;
  EXPECT_EQ(end["text"], "Download failed: " + error);
  EXPECT_FALSE(a->downloading());
}

TEST_F(DownloadBridgeTest, ShutdownStopsARunningDownloadAndRefusesNewOnes) {
  // A large file, so the download is still running when the bridge closes.
  model_bytes_ = bytes(48 * server::CHUNK, 3);
  spec_.model.sha256 = util::sha256_hex(model_bytes_);
  spec_.model.size = static_cast<std::int64_t>(model_bytes_.size());
  hub_.serve("/org/tiny/resolve/abc/tiny.gguf", {model_bytes_});
  auto a = api();
  std::promise<void> started;
  std::atomic<bool> first{true};
  on_push_ = [&](const std::string&, const Json&) {
    // The hook runs for every push, but the promise may be set only once.
    if (first.exchange(false)) {
      started.set_value();
    }
  };
  ASSERT_EQ(a->download_model()["ok"], true);
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  a->shutdown();
  // Shutdown has to interrupt the transfer and wait for its thread, so the bridge is no longer
  // downloading when the call returns.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_FALSE(a->downloading());
  EXPECT_EQ(wait_for_end(1)["cancelled"], true);
  EXPECT_FALSE(fs::exists(spec_.model_path()));
  const Json again = a->download_model();
  EXPECT_EQ(again["ok"], false);
  a->shutdown(); // harmless again
}

TEST_F(DownloadBridgeTest, TheSessionTeardownStopsTheDownload) {
  model_bytes_ = bytes(64 * server::CHUNK, 5);
  spec_.model.sha256 = util::sha256_hex(model_bytes_);
  spec_.model.size = static_cast<std::int64_t>(model_bytes_.size());
  hub_.serve("/org/tiny/resolve/abc/tiny.gguf", {model_bytes_});
  config::Settings s;
  s.update_check = false;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  AppSession session(host_, options);
  // This bridge belongs to the session, so its pushes go to host_ and not to pushes_, and
  // wait_for_end can't be used here.
  session.api().settings_api().set_model(spec_);
  ASSERT_EQ(session.call("settings_download_model", nlohmann::json::array())["ok"], true);
  session.teardown();
  EXPECT_FALSE(session.api().settings_api().downloading());
  const auto pushes = host_.pushes();
  ASSERT_FALSE(pushes.empty());
  const auto& last = pushes.back();
  EXPECT_EQ(last.page, "settings");
  EXPECT_EQ(last.event, "download");
  // Nothing waits for the download to get going, so it may have finished before the teardown
  // reached it. Either ending is accepted, as long as it is the last push.
  EXPECT_TRUE(last.payload.contains("cancelled") || last.payload.contains("done"))
      << last.payload.dump();
}

} // namespace
} // namespace quillet::shell
