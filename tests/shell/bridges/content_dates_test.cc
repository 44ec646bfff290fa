// Dates from the files themselves, as the Rename page and quillet-cli ask for
// them: the choice is offered, the stamp comes from the file's own date or,
// when it has none, from its modification date, and "Why this name" says
// which.

#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/app_session.h"
#include "support/child_run.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/session_run.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Noon keeps the calendar day the same in time zones from UTC-12 to UTC+11, so the expected stamp
// does not hang on the zone of the machine.
constexpr std::time_t JUNE_2020 = 1591012800; // 2020-06-01 12:00 UTC

// The world here is an inbox with two files and a local model server. The mail carries its own
// date, 2024-03-12, the note carries none, and both were last modified on 2020-06-01. The three
// possible sources, model, file and modification date, thus give different stamps, and a name
// alone tells which was used. The first two tests go through an app session, the last runs the
// command line program against the same folder and server.
class ContentDatesTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    folder_ = home() / "inbox";
    write_text(folder_ / "mail.eml", "From: a@example.com\r\nSubject: Lakes\r\nDate: Tue, 12 Mar "
                                     "2024 12:00:00 +0000\r\n\r\nLet us go to the lakes.\r\n");
    write_text(folder_ / "notes.txt", "harbor lantern granite");
    for (const char* name : {"mail.eml", "notes.txt"}) {
      // The first entry is the access time, the second the modification time. They are set after
      // the files are written, since writing would move the modification time to now.
      const struct timespec times[2] = {{JUNE_2020, 0}, {JUNE_2020, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0);
    }
    settings_.base_url = server_.base_url();
    // Nothing listens at the fallback, no server is managed and nothing is retried, so a run
    // depends on the test's own server alone.
    settings_.fallback_base_url = test_support::unused_base_url();
    settings_.manage_server = false;
    settings_.max_retries = 0;
  }

  test_support::ModelServer server_;
  test_support::RecordingHost host_;
  config::Settings settings_;
  fs::path folder_;
};

TEST_F(ContentDatesTest, TheRenamePageOffersItAndTheCardSaysWhereTheDateCameFrom) {
  const auto opened = test_support::open_session(host_, settings_);
  AppSession& session = *opened;
  const Json boot = session.call("rename_bootstrap", Json::array());
  bool offered = false;
  for (const auto& choice : boot["dateSources"]) {
    // The quotes belong to the search, so that only the exact value "content" counts and not a
    // longer word that contains it.
    offered = offered || choice.dump().find("\"content\"") != std::string::npos;
  }
  EXPECT_TRUE(offered) << boot["dateSources"].dump();

  const Json opts = {{"date_mode", "prefix"}, {"date_source", "content"}, {"name_format", "kebab"}};
  // No rule was added to the server, so the rest of the name is left to its standard reply. For
  // that reason only the start of each name is checked below.
  const test_support::RunEvents run = test_support::analyze(session, host_, folder_, opts);
  ASSERT_EQ(run.started["ok"], true);
  std::map<std::string, Json> rows = run.by_old_name();
  // Needed before the lookups: rows[...] would quietly add an empty entry for a file without a
  // row.
  ASSERT_EQ(rows.size(), 2u);
  struct Expect {
    const char* file;
    const char* stamp;
    const char* said;
  };
  for (const auto& e :
       {Expect{"mail.eml", "2024-03-12-", "When the e-mail was sent (its Date: header)"},
        Expect{"notes.txt", "2020-06-01-",
               "The file\u2019s modification date \u2014 it carries no date of its own"}}) {
    const Json& row = rows[e.file];
    ASSERT_EQ(row["ok"], true) << row.dump();
    EXPECT_EQ(row["proposed"].get<std::string>().rfind(e.stamp, 0), 0u) << row["proposed"];
    EXPECT_EQ(row["rationale"]["date"], e.said) << e.file;
  }
}

// With "Date from: content", a date the model read is the stamp and leaves
// the body, so a name never holds two dates; the file's own date is the
// stamp only when the model read none. The example says the same.
TEST_F(ContentDatesTest, TheDateTheModelReadIsTheStampWhateverTheFileCarries) {
  // The same Date header as mail.eml, so only the model's reply can make the two names differ.
  write_text(folder_ / "boats.eml", "From: b@example.com\r\nSubject: Boats\r\nDate: Tue, 12 Mar "
                                    "2024 12:00:00 +0000\r\n\r\nA quote for two boats.\r\n");
  // Leaves only the two mails, each of which has its own rule below.
  fs::remove(folder_ / "notes.txt");
  // The reply's fields are date, sender, kind and subject. For the mail the date read, 2023-11-02,
  // becomes the prefix and the header's 2024-03-12 is dropped. For the boats "unknown" means no
  // date was read, so the header's date steps in.
  server_.add_rule({.contains = {"lakes"}, .reply = "2023-11-02 | acme | receipt | lake trip"});
  server_.add_rule({.contains = {"boats"}, .reply = "unknown | acme | quote | two boats"});
  const auto opened = test_support::open_session(host_, settings_);
  AppSession& session = *opened;
  const Json opts = {{"default_profile", "document"},
                     {"date_mode", "prefix"},
                     {"date_source", "content"},
                     {"name_format", "kebab"}};
  const test_support::RunEvents run = test_support::analyze(session, host_, folder_, opts);
  ASSERT_EQ(run.started["ok"], true);
  std::map<std::string, Json> rows = run.by_old_name();
  struct Expect {
    const char* file;
    const char* proposed;
    const char* said;
  };
  for (const auto& e : {Expect{"mail.eml", "2023-11-02-acme_receipt_lake-trip.eml",
                               "A date read in the file\u2019s content"},
                        Expect{"boats.eml", "2024-03-12-acme_quote_two-boats.eml",
                               "When the e-mail was sent (its Date: header)"}}) {
    SCOPED_TRACE(e.file);
    const Json& row = rows[e.file];
    ASSERT_EQ(row["ok"], true) << row.dump();
    EXPECT_EQ(row["proposed"], e.proposed);
    EXPECT_EQ(row["rationale"]["date"], e.said);
  }

  struct ExampleCase {
    const char* mode;
    const char* shown;
  };
  // The sample date of this style is 2026-03-14. With "prefix" and "suffix" it is taken out of the
  // body and placed at the start or the end; with "none" it stays in its own field, which comes
  // first. In each case it appears once.
  for (const auto& c :
       {ExampleCase{"prefix", "e.g. 2026-03-14_Acme_Insurance_Invoice_Car_Policy_Renewal"},
        ExampleCase{"suffix", "e.g. Acme_Insurance_Invoice_Car_Policy_Renewal_2026-03-14"},
        ExampleCase{"none", "e.g. 2026-03-14_Acme_Insurance_Invoice_Car_Policy_Renewal"}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(session.call("rename_example", Json::array({"document", "pascal_snake", c.mode})),
              c.shown);
  }
  const std::string smart =
      session.call("rename_example", Json::array({"auto", "pascal_snake", "prefix"}));
  // 2024-03-15 is the sample for a file's own date. The automatic example already has a date from
  // the model, so this one must not be added.
  EXPECT_EQ(smart.find("2024-03-15"), std::string::npos) << "one date only: " << smart;
  const std::string photo =
      session.call("rename_example", Json::array({"generic", "kebab", "suffix"}));
  // Eleven characters are the hyphen and the ten of the date.
  EXPECT_EQ(photo.substr(photo.size() - 11), "-2024-03-15") << "a style without a date field shows "
                                                               "the file's own: "
                                                            << photo;
}

TEST_F(ContentDatesTest, QuilletCliTakesDateFromContent) {
  settings_.onboarded = true;
  settings_.update_check = false;
  // The program runs as a separate process and cannot see settings_, so the server address and the
  // other choices have to be on disk first.
  settings_.save();
  // The folder is quoted for the shell. Errors are thrown away so that only the JSON report is
  // left to parse.
  const std::string command = std::string(QUILLET_CLI) + " rename '" + folder_.string() +
                              "' --date prefix --date-from content --format kebab --json "
                              "2>/dev/null";
  const test_support::CommandRun cli = test_support::run_command(command);
  const std::string& out = cli.out;
  // Checked before parsing, since a failed run may leave no JSON at all.
  ASSERT_EQ(cli.status, 0) << out;
  std::map<std::string, std::string> names;
  const Json report = Json::parse(out);
  for (const auto& f : report["files"]) {
    names[f["old_name"].get<std::string>()] = f["new_name"].get<std::string>();
  }
  // The same stamps as on the Rename page. A file missing from the report would give an empty name
  // here and fail.
  EXPECT_EQ(names["mail.eml"].rfind("2024-03-12-", 0), 0u) << out;
  EXPECT_EQ(names["notes.txt"].rfind("2020-06-01-", 0), 0u) << out;
}

} // namespace
} // namespace quillet::shell
