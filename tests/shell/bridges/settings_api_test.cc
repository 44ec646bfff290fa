// The Settings page bridge: saving with rule filtering, the model download
// with its pushes, cancel and resume, the embedding status, the update
// fields, the folder pickers and the file-manager actions.

#include "shell/bridges/settings_api.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/naming/correction_store.h"
#include "core/util/hashing.h"
#include "shell/app_session.h"
#include "shell/bridges/bridge_args.h"
#include "shell/services/config_poll.h"
#include "support/file_server.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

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

// ---- save ----

TEST_F(SettingsApiTest, SaveWritesThePageFieldsOnly) {
  config::Settings disk;
  disk.base_url = "http://disk:1/v1";
  disk.model = "disk-model";
  disk.name_format = "kebab";
  disk.save();
  config::Settings live = config::Settings::load();
  live.name_format = "snake"; // the Rename page's unsaved choice
  live.base_url = "http://live:2/v1";
  auto api = make_api(live);

  nlohmann::json payload = {{"baseUrl", "  "},
                            {"model", ""},
                            {"quality", "best"},
                            {"watched", {"/w/one", "/w/two"}},
                            {"useEmbeddings", true},
                            {"indexImageAttributes", false},
                            {"outputFolders", {"/out/a", "/out/b"}},
                            {"defaultOutput", " /out/b "}};
  const Json out = api->save(payload);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["message"], "\u2713  Saved \u2014 applies to the next analysis.");
  EXPECT_EQ(saved_hooks_, 1) << "the watch is restarted once";

  const config::Settings after = config::Settings::load();
  EXPECT_EQ(after.base_url, "http://disk:1/v1") << "an empty address writes nothing";
  EXPECT_EQ(after.model, "disk-model");
  EXPECT_EQ(after.name_format, "kebab") << "the Rename page's choice stays unsaved";
  EXPECT_EQ(after.quality, "best");
  EXPECT_EQ(after.watched_folders, (config::StringList{"/w/one", "/w/two"}));
  EXPECT_TRUE(after.use_embeddings);
  EXPECT_FALSE(after.index_image_attributes);
  EXPECT_TRUE(after.learn_corrections) << "a missing learnCorrections means on";
  EXPECT_EQ(after.output_folders, (config::StringList{"/out/a", "/out/b"}));
  EXPECT_EQ(after.default_output_folder, "/out/b");
  EXPECT_EQ(store_->snapshot()->base_url, "http://live:2/v1");
  EXPECT_EQ(store_->snapshot()->quality, "best");
}

TEST_F(SettingsApiTest, SaveTable) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    std::function<void(const config::Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"address and model are trimmed and written",
       {{"baseUrl", " http://127.0.0.1:9/v1 "}, {"model", " m2 "}},
       [](const config::Settings& s) {
         EXPECT_EQ(s.base_url, "http://127.0.0.1:9/v1");
         EXPECT_EQ(s.model, "m2");
       }},
      {"empty quality is balanced",
       {{"quality", ""}},
       [](const config::Settings& s) { EXPECT_EQ(s.quality, "balanced"); }},
      {"missing lists are empty", nlohmann::json::object(),
       [](const config::Settings& s) {
         EXPECT_TRUE(s.watched_folders.empty());
         EXPECT_TRUE(s.output_folders.empty());
         EXPECT_EQ(s.default_output_folder, "");
         EXPECT_TRUE(s.name_rules.empty());
       }},
      {"a default that is not listed is empty",
       {{"outputFolders", {"/a"}}, {"defaultOutput", "/b"}},
       [](const config::Settings& s) { EXPECT_EQ(s.default_output_folder, ""); }},
      {"a default must match exactly",
       {{"outputFolders", {"/a"}}, {"defaultOutput", "/a/"}},
       [](const config::Settings& s) { EXPECT_EQ(s.default_output_folder, ""); }},
      {"learning switched off",
       {{"learnCorrections", false}},
       [](const config::Settings& s) { EXPECT_FALSE(s.learn_corrections); }},
      {"rules are filtered and normalised",
       {{"nameRules",
         {5,
          "text",
          {{"action", "UPPER"}, {"contains", "  inv "}},
          {{"action", "lower"}},
          {{"action", "replace"}, {"contains", "   "}, {"value", "x"}},
          {{"action", "replace"}, {"contains", "acme"}, {"value", ""}},
          {{"action", "prepend"}, {"contains", "walmart"}, {"value", ""}},
          {{"action", "append"}, {"value", " -v "}, {"extra", 1}},
          {{"action", "explode"}, {"value", "x"}},
          {{"contains", "no action"}}}}},
       [](const config::Settings& s) {
         // On disk each rule keeps the order contains, action, value.
         EXPECT_EQ(s.name_rules.dump(), R"([{"contains":"inv","action":"upper","value":""},)"
                                        R"({"contains":"","action":"lower","value":""},)"
                                        R"({"contains":"acme","action":"replace","value":""},)"
                                        R"({"contains":"","action":"append","value":" -v "}])");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings{}.save();
    auto api = make_api();
    EXPECT_EQ(api->save(c.payload)["ok"], true);
    c.check(config::Settings::load());
  }
}

TEST_F(SettingsApiTest, SaveRefusesBadShapesAndChangesNothing) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    const char* error;
  };
  const std::string long_text(MAX_PATH_CHARS + 1, 'x');
  const std::vector<Case> cases = {
      {"not a map", nlohmann::json::array(), "The settings to save must be a map."},
      {"unknown quality",
       {{"quality", "turbo"}},
       "The quality must be \u201cfast\u201d, \u201cbalanced\u201d or \u201cbest\u201d."},
      {"watched not a list", {{"watched", "/one"}}, "The watched folders must be a list of texts."},
      {"watched entry not a text",
       {{"watched", {"/a", 3}}},
       "Every entry of the watched folders must be a text."},
      {"an over-long path",
       {{"outputFolders", {long_text}}},
       "Every entry of the output folders must be at most 4096 characters long."},
      {"a switch that is not boolean",
       {{"useEmbeddings", "yes"}},
       "The embedding switch must be true or false."},
      {"rules not a list",
       {{"nameRules", {{"action", "upper"}}}},
       "The rename rules must be a list."},
      {"over-long rule words",
       {{"nameRules", {{{"action", "append"}, {"value", std::string(201, 'v')}}}}},
       "A rule's words must be at most 200 characters long."},
      // Nothing is turned into text: a rule's words are text or absent.
      {"rule words that are a number",
       {{"nameRules", {{{"action", "append"}, {"value", 7}}}}},
       "A rule's words must be a text."},
      {"rule words that are a map",
       {{"nameRules", {{{"action", "replace"}, {"contains", {{"a", 1}}}, {"value", "x"}}}}},
       "A rule's words must be a text."},
      {"an action that is a switch",
       {{"nameRules", {{{"action", true}, {"value", "x"}}}}},
       "A rule's words must be a text."},
      {"rule words with a NUL",
       {{"nameRules", {{{"action", "append"}, {"value", std::string("x\0y", 3)}}}}},
       "A rule's words must be a text without NUL characters."},
      {"a watched folder with a NUL",
       {{"watched", {std::string("/home/a\0/etc", 12)}}},
       "Every entry of the watched folders must be a text without NUL characters."},
      {"a switch that is a number",
       {{"learnCorrections", 0}},
       "The correction switch must be true or false."},
      {"a folder pattern that can never match",
       {{"neverAnalyse", {"*.kdbx", "Private/**"}}},
       "\u201cPrivate/**\u201d names a folder but starts with neither / nor ~/ \u2014 write it "
       "as ~/Private/** or /full/path/**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings before;
    before.quality = "fast";
    before.watched_folders = {"/kept"};
    before.save();
    auto api = make_api(before);
    try {
      api->save(c.payload);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(config::Settings::load().watched_folders, config::StringList{"/kept"});
    EXPECT_EQ(store_->snapshot()->quality, "fast");
    EXPECT_EQ(saved_hooks_, 0);
  }
}

// A save that names only some of the page's fields changes only those: the
// quality, the watched folders and everything else it left out stay.
TEST_F(SettingsApiTest, APartialSaveLeavesTheRestAsItWas) {
  auto before = [] {
    config::Settings s;
    s.base_url = "http://kept:1/v1";
    s.quality = "best";
    s.watched_folders = {"/kept/watched"};
    s.use_embeddings = true;
    s.index_image_attributes = true;
    s.learn_corrections = false;
    s.output_folders = {"/kept/out", "/kept/other"};
    s.default_output_folder = "/kept/out";
    s.name_rules = nlohmann::json::array({{{"contains", ""}, {"action", "upper"}, {"value", ""}}});
    return s;
  };
  struct Case {
    const char* name;
    nlohmann::json payload;
    std::function<void(config::Settings&)> expected; // applied to `before`
  };
  const std::vector<Case> cases = {
      {"nothing", nlohmann::json::object(), [](config::Settings&) {}},
      {"nulls are left out",
       {{"quality", nullptr}, {"watched", nullptr}, {"nameRules", nullptr}},
       [](config::Settings&) {}},
      {"the quality alone", {{"quality", "fast"}}, [](config::Settings& s) { s.quality = "fast"; }},
      {"the watched folders alone",
       {{"watched", {"/new"}}},
       [](config::Settings& s) { s.watched_folders = {"/new"}; }},
      {"one switch",
       {{"useEmbeddings", false}},
       [](config::Settings& s) { s.use_embeddings = false; }},
      {"the rules alone",
       {{"nameRules", nlohmann::json::array()}},
       [](config::Settings& s) { s.name_rules = nlohmann::json::array(); }},
      {"the default among the kept list",
       {{"defaultOutput", "/kept/other"}},
       [](config::Settings& s) { s.default_output_folder = "/kept/other"; }},
      {"a list without the kept default",
       {{"outputFolders", {"/new/out"}}},
       [](config::Settings& s) {
         s.output_folders = {"/new/out"};
         s.default_output_folder = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    before().save();
    auto api = make_api(before());
    EXPECT_EQ(api->save(c.payload)["ok"], true);
    config::Settings expected = before();
    c.expected(expected);
    EXPECT_EQ(config::Settings::load().to_json(), expected.to_json());
    EXPECT_EQ(store_->snapshot()->to_json(), expected.to_json());
  }
}

// A save from the page restarts the watch once; the poll, seeing the file
// change that the save made, finds the same folders and leaves it alone.
TEST_F(SettingsApiTest, ASessionSaveRestartsTheWatchOnce) {
  fs::create_directories(home() / "w");
  config::Settings s;
  s.update_check = false;
  AppSession::Options options;
  options.settings = std::make_shared<config::SettingsStore>(s);
  AppSession session(host_, options);
  auto restarts = [&] {
    int n = 0;
    for (const auto& [name, args] : host_.hooks()) {
      n += name == "__setWatchState";
    }
    return n;
  };
  session.call("settings_save", nlohmann::json::array({{{"watched", {(home() / "w").string()}}}}));
  EXPECT_EQ(restarts(), 1);
  EXPECT_FALSE(session.config_poll().merge_folder_settings());
  EXPECT_EQ(restarts(), 1);
  session.teardown();
}

// ---- model download ----

class DownloadBridgeTest : public SettingsApiTest {
protected:
  void SetUp() override {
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
  void TearDown() override { server::set_download_sources({}); }

  static std::string bytes(std::size_t n, int seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return out;
  }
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
  for (std::size_t i = 0; i + 1 < pushes.size(); ++i) {
    const int percent = pushes[i]["percent"];
    EXPECT_GE(percent, last) << "never goes back";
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
  clear_pushes();
  const std::size_t requests_before = hub_.requests().size();
  ASSERT_EQ(a->download_model()["ok"], true);
  const Json done = wait_for_end();
  ASSERT_EQ(done["done"], true) << done.dump();
  const auto pushes = download_pushes();
  ASSERT_FALSE(pushes.empty());
  EXPECT_GE(pushes[0]["percent"].get<int>(), static_cast<int>(kept * 100 / total()));
  const auto requests = hub_.requests();
  ASSERT_GT(requests.size(), requests_before);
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
  EXPECT_GE(pushes[0]["percent"].get<int>(), static_cast<int>(spec_.model.size * 100 / total()));
}

TEST_F(DownloadBridgeTest, AFailedDownloadIsPushedAsAnError) {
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
    if (first.exchange(false)) {
      started.set_value();
    }
  };
  ASSERT_EQ(a->download_model()["ok"], true);
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  a->shutdown();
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
  session.api().settings_api().set_model(spec_);
  ASSERT_EQ(session.call("settings_download_model", nlohmann::json::array())["ok"], true);
  session.teardown();
  EXPECT_FALSE(session.api().settings_api().downloading());
  const auto pushes = host_.pushes();
  ASSERT_FALSE(pushes.empty());
  const auto& last = pushes.back();
  EXPECT_EQ(last.page, "settings");
  EXPECT_EQ(last.event, "download");
  EXPECT_TRUE(last.payload.contains("cancelled") || last.payload.contains("done"))
      << last.payload.dump();
}

// ---- embeddings, updates, corrections, pickers ----

TEST_F(SettingsApiTest, EmbedStatusAsksOllamaForItsModels) {
  struct Case {
    const char* name;
    std::vector<std::string> pulled; // empty: no server at all
    std::string model;
    bool available;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no answer",
       {},
       "qwen3-embedding:0.6b",
       false,
       "Ollama isn\u2019t running. Start Ollama, then this uses qwen3-embedding:0.6b for faster "
       "search. Until then Search uses the vision model to judge matches."},
      {"same tag",
       {"llava:7b", "qwen3-embedding:0.6b"},
       "qwen3-embedding:0.6b",
       true,
       "\u2713  qwen3-embedding:0.6b is installed and ready."},
      {"same name before the colon",
       {"nomic-embed-text:latest"},
       "nomic-embed-text",
       true,
       "\u2713  nomic-embed-text is installed and ready."},
      {"not pulled",
       {"llava:7b"},
       "qwen3-embedding:0.6b",
       false,
       "Ollama is running, but qwen3-embedding:0.6b isn\u2019t pulled. Install it once with:  "
       "ollama pull qwen3-embedding:0.6b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ModelServerOptions options;
    options.embed_models = c.pulled;
    test_support::ModelServer ollama(options);
    config::Settings s;
    s.embed_model = c.model;
    if (c.pulled.empty()) {
      s.fallback_base_url =
          "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/v1";
    } else {
      ollama.start();
      s.fallback_base_url = ollama.base_url();
    }
    const Json out = make_api(s)->embed_status();
    EXPECT_EQ(out["available"], c.available);
    EXPECT_EQ(out["text"], c.text);
    if (!c.pulled.empty()) {
      EXPECT_EQ(ollama.count("/api/tags"), 1);
      EXPECT_EQ(ollama.count("/api/embed"), 0) << "a listing never loads a model";
    }
  }
}

// At the first start the update check waits for the welcome, which says it
// and may turn it off; only the choice made there decides the first check.
TEST_F(SettingsApiTest, TheFirstUpdateCheckWaitsForTheWelcome) {
  test_support::FileServer feed;
  feed.serve("/latest.json", {R"({"version": "99.0.0", "url": "https://u/x"})"});
  ScopedEnv env("QUILLET_FEED_URL", feed.base_url() + "/latest.json");
  struct Case {
    const char* name;
    Json answer; // what the welcome's switch said
    bool checks;
  };
  const Case cases[] = {{"turned off", Json::array({false}), false},
                        {"left on", Json::array({true}), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = feed.requests().size();
    config::Settings fresh;
    fresh.manage_server = false;
    test_support::RecordingHost host;
    AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(fresh);
    {
      AppSession session(host, options);
      session.page_loaded();
      const Json state = session.call("settings_onboarding_state", Json::array());
      EXPECT_EQ(state["updateCheck"], true);
      EXPECT_EQ(state["updateHost"], "127.0.0.1");
      EXPECT_EQ(feed.requests().size(), before) << "no check before the welcome has ended";
      session.call("settings_finish_onboarding", c.answer);
      EXPECT_EQ(config::Settings::load().update_check, c.checks);
      const auto told = [&host] {
        for (const auto& [name, args] : host.hooks()) {
          if (name == "__showUpdate") {
            return true;
          }
        }
        return false;
      };
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (c.checks && !told() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(told(), c.checks) << "the new version is told only when the check runs";
    } // the teardown waits for the session's threads
    EXPECT_EQ(feed.requests().size() - before, c.checks ? 1u : 0u);
  }
}

// "Check now" says the version is the newest only when the feed said so; a
// check that got no answer says that instead, and still counts as a check.
TEST_F(SettingsApiTest, CheckNowWithoutAnAnswerSaysSo) {
  test_support::FileServer feed;
  feed.serve("/current.json", {R"({"version": "0.1.0", "url": "https://u/x"})"});
  feed.serve("/broken.json", {"{}", test_support::ServedFile::Mode::Fail});
  struct Case {
    const char* name;
    std::string url;
    const char* refusal; // nullptr: answered
  };
  const std::vector<Case> cases = {
      {"answered", feed.base_url() + "/current.json", nullptr},
      {"offline",
       "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/latest.json",
       "Couldn't check for updates \u2014 no connection"},
      {"feed broken", feed.base_url() + "/broken.json",
       "Couldn't check for updates \u2014 the release feed gave no readable answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("QUILLET_FEED_URL", c.url);
    auto api = make_api();
    if (c.refusal) {
      try {
        api->check_update(true);
        ADD_FAILURE() << "a check without an answer reported an outcome";
      } catch (const UpdateCheckFailed& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
    } else {
      const Json out = api->check_update(true);
      EXPECT_EQ(out["ok"], true);
      EXPECT_EQ(out["current"], "0.1.0");
      EXPECT_TRUE(out["update"].is_null());
    }
    EXPECT_GT(config::Settings::load().last_update_check, 0.0) << "the check counts";
    std::filesystem::remove(config::config_path());
  }
}

TEST_F(SettingsApiTest, UpdateFieldsAreSavedAlone) {
  config::Settings s;
  s.name_format = "snake"; // unsaved
  auto api = make_api(s);
  Json state = api->update_state();
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["lastChecked"], 0.0);
  EXPECT_FALSE(state["version"].get<std::string>().empty());
  EXPECT_EQ(state["feed"].get<std::string>().rfind("https://", 0), 0u);

  EXPECT_EQ(api->set_update_check(false)["enabled"], false);
  EXPECT_EQ(api->skip_update("2.0.1")["ok"], true);
  const config::Settings disk = config::Settings::load();
  EXPECT_FALSE(disk.update_check);
  EXPECT_EQ(disk.skipped_version, "2.0.1");
  EXPECT_EQ(disk.name_format, "pascal_snake") << "nothing else is written";
  EXPECT_EQ(api->update_state()["enabled"], false);

  // Disabled: no request, and the time is still saved.
  const Json checked = api->check_update(true);
  EXPECT_EQ(checked["ok"], true);
  EXPECT_TRUE(checked["update"].is_null());
  EXPECT_TRUE(read_text(config::config_path()).find("\"last_update_check\"") != std::string::npos);

  struct Case {
    const char* op;
    nlohmann::json args;
    const char* error;
  };
  AppApi::Options options;
  options.settings = store_;
  options.history = std::make_shared<journal::History>();
  options.host = &host_;
  const auto app = test_support::make_app_api(home(), options);
  for (const auto& c : std::vector<Case>{
           {"settings_set_update_check", {"on"}, "The update check switch must be true or false."},
           {"settings_set_update_check", nlohmann::json::array(),
            "The update check switch must be true or false."},
           {"settings_skip_update",
            {std::string(300, '9')},
            "The version must be at most 256 characters long."},
           {"settings_check_update", {1}, "force must be true or false."},
       }) {
    SCOPED_TRACE(c.op);
    try {
      app->call(c.op, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(app->call("settings_skip_update", nlohmann::json::array())["ok"], true);
  EXPECT_EQ(config::Settings::load().skipped_version, "") << "absent is empty";
}

TEST_F(SettingsApiTest, CorrectionsAreListedAndCleared) {
  naming::CorrectionStore store;
  store.learn("acme-invoice", "globex-invoice");
  store.learn("acme-receipt", "globex-receipt");
  auto api = make_api();
  const Json listed = api->corrections();
  ASSERT_FALSE(listed["rules"].empty());
  EXPECT_EQ(listed["rules"][0]["from"], "acme");
  EXPECT_EQ(api->bootstrap()["corrections"], listed["rules"]);
  const Json cleared = api->clear_corrections();
  EXPECT_EQ(cleared["ok"], true);
  EXPECT_TRUE(cleared["rules"].empty());
  EXPECT_EQ(cleared["message"], "Cleared the learned corrections.");
  EXPECT_TRUE(api->corrections()["rules"].empty());
}

TEST_F(SettingsApiTest, TheThemeChoiceIsRememberedAndHandedToTheWindow) {
  auto api = make_api();
  EXPECT_EQ(api->theme()["mode"], "system");
  std::vector<std::string> told;
  api->set_theme_hook([&](const std::string& mode) { told.push_back(mode); });
  EXPECT_EQ(api->set_theme("dark")["mode"], "dark");
  EXPECT_EQ(make_api()->theme()["mode"], "dark") << "a new bridge reads it back";
  EXPECT_EQ(api->set_theme("system")["mode"], "system");
  EXPECT_EQ(told, (std::vector<std::string>{"dark", "system"}));
  write_text(config::app_dir() / "theme.json", "{\"theme\": \"purple\"}");
  EXPECT_EQ(api->theme()["mode"], "system");
  AppApi::Options options;
  options.settings = store_;
  options.history = std::make_shared<journal::History>();
  options.host = &host_;
  const auto app = test_support::make_app_api(home(), options);
  EXPECT_THROW(app->call("settings_set_theme", nlohmann::json::array({"purple"})),
               std::invalid_argument);
}

TEST_F(SettingsApiTest, FolderPickersStartAtHome) {
  auto api = make_api();
  EXPECT_EQ(api->choose_watch_folder(), "");
  host_.folder_answer = "/picked";
  EXPECT_EQ(api->choose_watch_folder(), "/picked");
  EXPECT_EQ(api->choose_output_folder(), "/picked");
}

TEST_F(SettingsApiTest, TheBootstrapNamesThisComputer) {
  const Json boot = make_api()->bootstrap();
  for (const char* key : {"intro", "embedHint", "watchHint", "learnHint"}) {
    const std::string text = boot[key];
    EXPECT_EQ(text.find("Mac"), std::string::npos) << key;
    EXPECT_EQ(text.find("Finder"), std::string::npos) << key;
  }
  EXPECT_EQ(boot["quality"].size(), 3u);
}

// ---- file-manager actions ----

// Runs `script` with `args` in `cwd` under bash; returns its exit status.
int run_script(const fs::path& script, const std::vector<std::string>& args, const fs::path& cwd) {
  std::string command = "cd '" + cwd.string() + "' && '" + script.string() + "'";
  for (const auto& a : args) {
    command += " '" + a + "'";
  }
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsApiTest, TheInstalledActionsReachTheApp) {
  ScopedEnv cli("QUILLET_CLI", QUILLET_CLI);
  auto api = make_api();
  Json status = api->quick_action_status();
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["count"], 0);
  EXPECT_EQ(status["total"], 2);

  const Json installed = api->install_quick_action();
  ASSERT_EQ(installed["ok"], true) << installed.dump();
  EXPECT_EQ(installed["message"],
            "Installed. Right-click a folder in your file manager \u2192 Scripts \u2192 "
            "\u201cWatch in Quillet\u201d or \u201cRename in Quillet\u201d.");
  EXPECT_EQ(installed["status"]["installed"], true);
  EXPECT_EQ(installed["status"]["count"], 2);
  const fs::path scripts = home() / ".local/share/nautilus/scripts";
  EXPECT_NE(fs::status(scripts / "Rename in Quillet").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  for (const auto& action : QUICK_ACTIONS) {
    for (const auto& file : quick_action_files(action)) {
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
  }

  // The app runs (its heartbeat is fresh), so the action only leaves the request.
  ConfigPoll::beat();
  fs::create_directories(home() / "Scans 2025");
  write_text(home() / "Scans 2025" / "page.pdf", "%PDF");
  EXPECT_EQ(run_script(scripts / "Rename in Quillet", {"Scans 2025"}, home()), 0);
  EXPECT_EQ(run_script(scripts / "Rename in Quillet", {"page.pdf"}, home() / "Scans 2025"), 0)
      << "a selected file stands for its folder";
  const nlohmann::json inbox = nlohmann::json::parse(read_text(config::inbox_path()));
  ASSERT_EQ(inbox["requests"].size(), 2u);
  EXPECT_EQ(inbox["requests"][0]["action"], "rename");
  EXPECT_EQ(inbox["requests"][0]["path"], (home() / "Scans 2025").string());
  EXPECT_EQ(inbox["requests"][1]["path"], (home() / "Scans 2025").string());

  EXPECT_EQ(run_script(scripts / "Watch in Quillet", {}, home() / "Scans 2025"), 0)
      << "nothing selected: the folder shown";
  EXPECT_EQ(config::Settings::load().watched_folders,
            config::StringList{(home() / "Scans 2025").string()});
}

TEST_F(SettingsApiTest, AnActionCountsWhenEveryFileManagerHasIt) {
  struct Case {
    const char* name;
    std::vector<const char*> files; // under ~/.local/share
    int count;
  };
  for (const auto& c : std::vector<Case>{
           {"all three files of one action",
            {"nautilus/scripts/Watch in Quillet", "nemo/actions/quillet-watch.nemo_action",
             "kio/servicemenus/quillet-watch.desktop"},
            1},
           {"the Dolphin menu missing",
            {"nautilus/scripts/Watch in Quillet", "nemo/actions/quillet-watch.nemo_action"},
            0},
           {"only the Nautilus script", {"nautilus/scripts/Rename in Quillet"}, 0},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    for (const char* f : c.files) {
      write_text(home() / ".local/share" / f, "#!/bin/sh\n");
    }
    const Json status = make_api()->quick_action_status();
    EXPECT_EQ(status["installed"], false);
    EXPECT_EQ(status["count"], c.count);
    EXPECT_EQ(status["total"], 2);
  }
}

TEST_F(SettingsApiTest, InstallerFailuresAreReported) {
  struct Case {
    const char* name;
    std::string watch_script; // empty: no installer scripts at all
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"missing", "", "Installer scripts not found in this build."},
           {"non-zero exit", "echo broken >&2; exit 3",
            "Couldn't install the file-manager actions."},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home() / ("scripts-" + std::string(c.name));
    fs::create_directories(dir);
    if (!c.watch_script.empty()) {
      write_text(dir / "install_watch_quick_action.sh", c.watch_script);
      write_text(dir / "install_rename_quick_action.sh", "exit 0");
    }
    ScopedEnv scripts("QUILLET_SCRIPTS", dir.string());
    const Json out = make_api()->install_quick_action();
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["message"], c.message);
  }
}

} // namespace
} // namespace quillet::shell
