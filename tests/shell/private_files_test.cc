// Files listed in "Never analyse" at every entry point that could read them:
// a rename analysis, a watched folder, a search, thumbnails, quillet-cli
// rename, and the Settings page that edits the list. Each test plants a
// decoy whose words the test model server would answer to, and checks that
// none of its requests ever carried them.

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "shell/app_session.h"
#include "support/child_run.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// The words of the decoys; no request may carry them.
constexpr const char* DECOY_WORDS[] = {"zeppelin", "walrus"};
const std::string PASSPORT_REASON =
    "Never analysed \u2014 matches \u201c*passport*\u201d in Settings";

class PrivateFilesTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    folder_ = home() / "inbox";
    write_text(folder_ / "notes.txt", "harbor lantern granite");
    write_text(folder_ / "passport-copy.txt", "zeppelin quartz marmalade");
    write_text(home() / "Private" / "ledger.txt", "walrus saffron obelisk");
    settings_.base_url = server_.base_url();
    settings_.fallback_base_url = test_support::unused_base_url();
    settings_.manage_server = false;
    settings_.max_retries = 0;
    settings_.never_analyse = config::default_never_analyse();
    settings_.never_analyse.push_back("*passport*");
    settings_.never_analyse.push_back("~/Private/**");
  }
  void TearDown() override { session_.reset(); }

  void open_session() {
    AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(settings_);
    session_ = std::make_unique<AppSession>(host_, options);
  }

  Json call(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    return session_->call(op, args);
  }

  // The pushes from the `from`-th on, once one with any of `events` arrived.
  std::vector<test_support::RecordingHost::Pushed> wait_for(const std::set<std::string>& events,
                                                            std::size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto pushes = host_.pushes();
      for (std::size_t i = from; i < pushes.size(); ++i) {
        if (events.count(pushes[i].event)) {
          return {pushes.begin() + static_cast<std::ptrdiff_t>(from), pushes.end()};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "waited in vain";
    return {};
  }

  void expect_decoys_unseen() const {
    for (const auto& request : server_.requests()) {
      for (const char* word : DECOY_WORDS) {
        EXPECT_EQ(request.body.find(word), std::string::npos)
            << "the model server saw a private file's words at " << request.path;
      }
    }
  }

  test_support::ModelServer server_;
  test_support::RecordingHost host_;
  config::Settings settings_;
  fs::path folder_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(PrivateFilesTest, AnalysisShowsPrivateFilesAsSkippedWithTheReason) {
  test_support::make_jpeg(folder_ / "passport-photo.jpg", 64, 48);
  open_session();
  Json started = call("rename_analyze", nlohmann::json::array({folder_.string(), Json::object()}));
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::map<std::string, Json> rows;
  Json done;
  for (const auto& p : wait_for({"done", "failed"})) {
    if (p.event == "card") {
      rows[p.payload["row"]["oldName"].get<std::string>()] = p.payload["row"];
    } else if (p.event == "done") {
      done = p.payload;
    }
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["notes.txt"]["ok"], true);
  for (const char* name : {"passport-copy.txt", "passport-photo.jpg"}) {
    const Json& row = rows[name];
    EXPECT_EQ(row["ok"], false) << name;
    EXPECT_EQ(row["skipped"], true) << name;
    EXPECT_EQ(row["errorHead"], PASSPORT_REASON) << name;
    EXPECT_EQ(row["neverAnalysed"], "*passport*") << name;
    EXPECT_EQ(row["isImage"], false) << name << ": no thumbnail is asked for";
  }
  EXPECT_EQ(done["errors"], 0) << "a private file is no failure";
  EXPECT_NE(done["skipped"].get<std::string>().find("2 never analysed"), std::string::npos)
      << done.dump();
  EXPECT_EQ(server_.count("/v1/chat/completions"), 1);
  expect_decoys_unseen();

  // The page's thumbnail and preview of the private image open nothing.
  const std::string photo = (folder_ / "passport-photo.jpg").string();
  for (const char* op : {"rename_thumb", "search_thumb"}) {
    Json thumb = call(op, nlohmann::json::array({photo}));
    EXPECT_TRUE(thumb["uri"].is_null()) << op;
    EXPECT_EQ(thumb["neverAnalysed"], PASSPORT_REASON) << op;
  }
  test_support::make_jpeg(folder_ / "beach.jpg", 64, 48);
  EXPECT_TRUE(call("rename_thumb", nlohmann::json::array({(folder_ / "beach.jpg").string()}))["uri"]
                  .is_string())
      << "other images still have thumbnails";
  Json look = call("rename_quick_look", nlohmann::json::array({photo}));
  EXPECT_EQ(look["kind"], "opened") << "handed to the system's viewer, never decoded here";
}

TEST_F(PrivateFilesTest, WatchedFolderNeverSendsAPrivateArrival) {
  const fs::path watched = home() / "watched";
  fs::create_directories(watched);
  settings_.watched_folders = {watched.string()};
  settings_.watch_poll_seconds = 0.05;
  open_session();
  session_->start_services();
  write_text(watched / "passport-scan.txt", "zeppelin quartz marmalade");
  write_text(watched / "rent.txt", "the rent for march paid to the landlord");
  std::map<std::string, Json> rows;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rows.size() < 2 && std::chrono::steady_clock::now() < until) {
    for (const auto& p : host_.pushes()) {
      if (p.page == "rename" && p.event == "watched") {
        for (const auto& row : p.payload["rows"]) {
          rows[row["oldName"].get<std::string>()] = row;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["rent.txt"]["ok"], true);
  EXPECT_EQ(rows["passport-scan.txt"]["skipped"], true);
  EXPECT_EQ(rows["passport-scan.txt"]["errorHead"], PASSPORT_REASON);
  EXPECT_EQ(server_.count("/v1/chat/completions"), 1);
  expect_decoys_unseen();
}

TEST_F(PrivateFilesTest, SearchNeitherReadsNorShowsPrivateFiles) {
  // One private file was indexed before it was listed, one is new.
  const std::string old_passport = (folder_ / "passport-copy.txt").string();
  write_text(folder_ / "passport-new.txt", "walrus zeppelin atlas");
  open_session();
  session_->history()->index_file(old_passport, "text", "zeppelin quartz marmalade", "generic",
                                  "zeppelin-quartz");
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1, 2, 3"});

  // The queries hold none of the decoys' words: only their content could
  // carry those to the model.
  for (const char* query : {"quartz", "harbor"}) {
    SCOPED_TRACE(query);
    const std::size_t from = host_.pushes().size();
    ASSERT_EQ(call("search_search", nlohmann::json::array({folder_.string(), query}))["ok"], true);
    for (const auto& p : wait_for({"results", "error"}, from)) {
      ASSERT_NE(p.event, "error") << p.payload.dump();
      for (const auto& row : p.payload.value("results", Json::array())) {
        EXPECT_EQ(row["path"].get<std::string>().find("passport"), std::string::npos) << row.dump();
      }
    }
  }
  EXPECT_EQ(session_->history()->indexed_paths().count((folder_ / "passport-new.txt").string()),
            0u);
  EXPECT_GT(server_.count("/v1/chat/completions"), 0) << "the search did use the model";
  expect_decoys_unseen();

  // Nor are they counted as files waiting to be read.
  Json hint = call("search_folder_hint", nlohmann::json::array({folder_.string()}));
  EXPECT_EQ(hint["total"], 1) << hint.dump();
}

TEST_F(PrivateFilesTest, SettingsPageEditsTheList) {
  open_session();
  const Json boot = call("settings_bootstrap");
  EXPECT_EQ(boot["neverAnalyse"], Json(settings_.never_analyse));
  EXPECT_EQ(boot["neverAnalyseDefaults"], Json(config::default_never_analyse()));
  EXPECT_FALSE(boot["neverAnalyseHint"].get<std::string>().empty());

  // Blank lines and repeats go; a save without the key leaves the list.
  Json saved =
      call("settings_save",
           nlohmann::json::array({Json{{"neverAnalyse", {" *.kdbx ", "", "*tax*", "*.kdbx"}}}}));
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const config::StringList wanted = {"*.kdbx", "*tax*"};
  EXPECT_EQ(session_->settings().snapshot()->never_analyse, wanted);
  EXPECT_EQ(config::Settings::load().never_analyse, wanted);
  call("settings_save", nlohmann::json::array({Json{{"learnCorrections", true}}}));
  EXPECT_EQ(config::Settings::load().never_analyse, wanted);

  EXPECT_THROW(call("settings_save", nlohmann::json::array({Json{{"neverAnalyse", "*.kdbx"}}})),
               std::exception)
      << "a list, not one text";
  EXPECT_THROW(call("settings_save", nlohmann::json::array({Json{{"neverAnalyse", {1, 2}}}})),
               std::exception);
  EXPECT_EQ(config::Settings::load().never_analyse, wanted) << "a refused save changes nothing";
}

// Runs quillet-cli with `args` and returns its standard output and status.
std::pair<std::string, int> run_cli(const std::string& args) {
  const auto run =
      test_support::run_command(std::string(QUILLET_CLI) + " " + args + " 2>/dev/null");
  return {run.out, run.status};
}

TEST_F(PrivateFilesTest, CliRenameSkipsPrivateFilesAndSaysWhyInJson) {
  settings_.onboarded = true;
  settings_.update_check = false;
  settings_.save();
  const auto [out, status] = run_cli("rename '" + folder_.string() + "' --json");
  ASSERT_EQ(status, 0) << out;
  const Json report = Json::parse(out);
  std::map<std::string, Json> files;
  for (const auto& f : report["files"]) {
    files[f["old_name"].get<std::string>()] = f;
  }
  ASSERT_EQ(files.size(), 2u) << out;
  EXPECT_EQ(files["notes.txt"]["status"], "proposed");
  EXPECT_EQ(files["passport-copy.txt"]["status"], "skipped");
  EXPECT_EQ(files["passport-copy.txt"]["error"], PASSPORT_REASON);
  EXPECT_EQ(report["summary"]["errors"], 0);
  EXPECT_EQ(report["summary"]["skipped"], 1);
  expect_decoys_unseen();
}

} // namespace
} // namespace quillet::shell
