// The refusals of the Rename page's analysis carry a reason code beside their
// message, and quillet-cli decides by the code: each refusal still ends the
// command with the exit status it always had.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "shell/app_session.h"
#include "shell/bridges/rename_api.h"
#include "support/child_run.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;
namespace reason = refusal_reason;

// One refused call: the operation, its arguments, and the reply's reason and
// message.
struct Refusal {
  const char* name;
  const char* op;
  // Positional arguments in the order the operation takes them, such as a folder and then the
  // run's options; rename_regenerate gets only a row id.
  Json args;
  const char* reason;
  std::string message;
};

// SetUp prepares the settings but opens no session, so a test can first stop the server, or run
// quillet-cli with no session at all.
class RefusalReasonsTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    settings_.base_url = server_.base_url();
    // Nothing answers at the fallback address, so once server_ is stopped no second address can
    // stand in for it.
    settings_.fallback_base_url = test_support::unused_base_url();
    settings_.manage_server = false;
    settings_.max_retries = 0;
    settings_.onboarded = true;
    settings_.update_check = false;
  }
  // Ends the session while the host it was given and the model server still exist.
  void TearDown() override { session_.reset(); }

  void open_session() {
    AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(settings_);
    session_ = std::make_unique<AppSession>(host_, options);
  }

  Json call(const std::string& op, nlohmann::json args) { return session_->call(op, args); }

  // The checks are EXPECTs under a trace with the case's name, so one wrong reply doesn't hide the
  // cases after it.
  void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Json reply = call(c.op, c.args);
      EXPECT_EQ(reply["ok"], false) << reply.dump();
      // A reply without a reason reads as an empty string here, which fails the comparison with
      // the whole reply printed instead of throwing.
      EXPECT_EQ(reply.value("reason", ""), c.reason) << reply.dump();
      EXPECT_EQ(reply.value("message", ""), c.message) << reply.dump();
    }
  }

  // Waits until the latest run has pushed "done" or "failed".
  void wait_for_run_end() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // The scan begins at the first push recorded, so it suits a test that starts a single run:
      // the end of an earlier run would satisfy it too.
      for (const auto& p : host_.pushes()) {
        if (p.event == "done" || p.event == "failed") {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This failure is not fatal: the test is marked as failed and the caller carries on.
    ADD_FAILURE() << "the run never ended";
  }

  config::Settings settings_;
  test_support::ModelServer server_;
  test_support::RecordingHost host_;
  std::unique_ptr<AppSession> session_;
};

TEST_F(RefusalReasonsTest, EachRefusalCarriesItsReason) {
  open_session();
  fs::create_directories(home() / "empty");
  write_text(home() / "movies" / "clip.mov", "not really a movie");
  const fs::path docs = home() / "docs";
  write_text(docs / "a.txt", "text about a bicycle");
  write_text(docs / "b.txt", "text about a canoe");
  const Json run = Json::object();
  // No run has been started yet, so none of these can be refused as busy, and no analysis has made
  // a row that "r1" could name.
  expect_refusals({
      {"not a folder", "rename_analyze", Json::array({"/no/such/dir", run}), reason::NO_FOLDER,
       "Choose a valid folder first."},
      {"no file at all", "rename_analyze", Json::array({(home() / "empty").string(), run}),
       reason::NOTHING_TO_ANALYSE, "No supported files found in that folder."},
      {"only unsupported files", "rename_analyze", Json::array({(home() / "movies").string(), run}),
       reason::UNSUPPORTED_ONLY, "The folder only contains unsupported file types (.mov)."},
      {"a file that has gone", "rename_analyze_one",
       Json::array({(home() / "gone.txt").string(), run}), reason::NO_FILE,
       "That file is no longer where it was indexed."},
      {"a sample of nothing", "rename_preview_one", Json::array({(home() / "empty").string(), run}),
       reason::NOTHING_TO_ANALYSE, "No supported files to preview in that folder."},
      {"a sample of no folder", "rename_preview_one", Json::array({"/no/such/dir", run}),
       reason::NO_FOLDER, "Choose a valid folder first."},
      {"a row that has gone", "rename_regenerate", Json::array({"r1"}), reason::NO_ROW,
       "That row is no longer here."},
  });

  // While a slow run is going on, every other start is refused as busy.
  server_.add_rule({.reply = "slow | reply", .delay_seconds = 1.0});
  // An ASSERT, because the busy refusals below mean nothing unless this run has started. The
  // one-second delay on the model's replies keeps it going while the three calls are made.
  ASSERT_EQ(call("rename_analyze", Json::array({docs.string(), run}))["ok"], true);
  expect_refusals({
      {"a second run", "rename_analyze", Json::array({docs.string(), run}), reason::BUSY,
       "An analysis is already running."},
      {"one file meanwhile", "rename_analyze_one", Json::array({(docs / "a.txt").string(), run}),
       reason::BUSY, "An analysis is already running \u2014 let it finish first."},
      {"a sample meanwhile", "rename_preview_one", Json::array({docs.string(), run}), reason::BUSY,
       "An analysis is already running."},
  });
  // The run has to be over before the closing checks; otherwise a refusal there could be due to
  // the run and not to the shutdown.
  call("rename_stop_analyze", Json::array());
  wait_for_run_end();

  // A closing window refuses everything as closing, in the words it had.
  RenameApi& rename = session_->api().rename();
  rename.shutdown();
  const AnalysisRequest choices = rename.analysis_request(run);
  // These calls go straight to RenameApi with a typed request instead of through the session's
  // JSON call. All three replies are made before the first is checked.
  for (const Json& reply : {rename.analyze(docs.string(), choices),
                            rename.analyze_one((docs / "a.txt").string(), choices),
                            rename.preview_one(docs.string(), choices)}) {
    EXPECT_EQ(reply["reason"], reason::CLOSING) << reply.dump();
    // rfind from position 0 tests for a prefix. It accepts both the short wording and the one that
    // goes on with "let it finish first"; since busy uses these words too, only the reason code
    // tells the two refusals apart.
    EXPECT_EQ(reply["message"].get<std::string>().rfind("An analysis is already running", 0), 0u)
        << reply.dump();
  }
}

TEST_F(RefusalReasonsTest, NoServerIsItsOwnReason) {
  // Stopped before the session opens, so the session never sees a running server; settings_ still
  // holds the address it had.
  server_.stop();
  open_session();
  const fs::path docs = home() / "docs";
  write_text(docs / "a.txt", "text about a bicycle");
  const Json run = Json::object();
  const std::string analyze_again = "The local AI model isn't running \u2014 check the AI engine "
                                    "status at the top right, then Analyze again.";
  // The folder exists and holds a supported file, so none of the folder refusals applies and the
  // missing server is what remains to refuse.
  expect_refusals({
      {"a run", "rename_analyze", Json::array({docs.string(), run}), reason::NO_SERVER,
       analyze_again},
      {"one file", "rename_analyze_one", Json::array({(docs / "a.txt").string(), run}),
       reason::NO_SERVER, analyze_again},
      {"a sample", "rename_preview_one", Json::array({docs.string(), run}), reason::NO_SERVER,
       analyze_again},
  });
}

// quillet-cli rename ends each refused analysis as it always did: nothing to
// analyse is no failure, a folder of unsupported files is one, and no server
// is explained in a terminal's terms.
TEST_F(RefusalReasonsTest, CliExitStatusForEachRefusal) {
  fs::create_directories(home() / "empty");
  write_text(home() / "movies" / "clip.mov", "not really a movie");
  write_text(home() / "docs" / "a.txt", "text about a bicycle");
  const std::string no_server = test_support::unused_base_url();
  struct Case {
    const char* name;
    std::string args;
    std::string base_url;
    int status;
    // Text that must occur somewhere in the output, not the whole of it.
    std::string says;
  };
  // The first two cases have a live server, so only the folder's content can cause the refusal;
  // the last two have a usable folder, so only the server can. For example, the empty folder must
  // end with status 0 and the one with clip.mov with status 1.
  const std::vector<Case> cases = {
      {"nothing to analyse", "rename '" + (home() / "empty").string() + "'", server_.base_url(), 0,
       "quillet-cli rename: No supported files found in that folder.\n"},
      {"only unsupported files", "rename '" + (home() / "movies").string() + "'",
       server_.base_url(), 1,
       "quillet-cli rename: The folder only contains unsupported file types (.mov).\n"},
      {"no server", "rename '" + (home() / "docs").string() + "'", no_server, 1,
       "quillet-cli: no model server answers at " + no_server},
      {"no server, recursive", "rename --recursive '" + (home() / "docs").string() + "'", no_server,
       1, "quillet-cli: no model server answers at " + no_server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.base_url = c.base_url;
    // The command is a separate process and its arguments carry no server address, so each case's
    // address has to be saved before the command starts.
    settings_.save();
    // 2>&1 joins the error stream to the output, so a message is found whichever stream it went
    // to. The single quotes around the paths in the arguments keep the shell from splitting them.
    const auto [out, status] =
        test_support::run_command(std::string(QUILLET_CLI) + " " + c.args + " 2>&1");
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

} // namespace
} // namespace quillet::shell
