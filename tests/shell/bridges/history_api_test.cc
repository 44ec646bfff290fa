// The History page bridge: batches from the journal, undo of a batch and of
// one file, export as CSV and JSON, clearing with confirmation.

#include "shell/bridges/history_api.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/engine/engine.h"
#include "core/journal/sqlite_db.h"
#include "core/model/vision_backend.h"
#include "core/util/xattrs.h"
#include "shell/bridges/app_api.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Local time is UTC for these tests, so exported times are fixed.
class UtcZone {
public:
  // Keeps the current TZ before overwriting it, since the pointer from getenv may not survive
  // setenv. The tzset call makes the C library read the variable again; without it localtime_r
  // could go on using the old zone.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) {
      old_ = tz;
      had_ = true;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts the saved value back, or removes the variable if there was none, and calls tzset again so
  // that later tests in the same process do not stay on UTC.
  ~UtcZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  std::string old_;
  // Tells an unset TZ from one set to an empty text; old_ is empty in both cases.
  bool had_ = false;
};

// Gives each test a journal and an AppApi that reads the same journal. Tests write rows straight
// into history_ and look at them through the calls the page makes, or the other way round.
class HistoryApiTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    history_ = std::make_shared<journal::History>();
    AppApi::Options options;
    options.settings = std::make_shared<config::SettingsStore>(config::Settings{});
    options.history = history_;
    options.host = &host_;
    api_ = test_support::make_app_api(home(), options);
    // An export does not make this folder. Without it each export would end as in
    // AWriteFailureIsReportedAndNothingIsRevealed.
    fs::create_directories(home() / "Downloads");
  }

  // Takes the operation's short name, so "undo" becomes "history_undo". The arguments go as a JSON
  // array, and leaving them out sends an empty one.
  Json call(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    return api_->call("history_" + op, args);
  }

  // Files renamed on disk and journalled as one batch, as an apply does.
  std::int64_t renamed_batch(const std::vector<std::pair<std::string, std::string>>& names) {
    // Only the new names are written to disk, each file holding its old name as content. That is
    // the state after a rename, so an undo finds x.txt and can move it back to a.txt.
    const fs::path dir = home() / "in";
    const std::int64_t batch = history_->start_batch(dir.string(), "generic");
    for (const auto& [from, to] : names) {
      write_text(dir / to, from);
      history_->record_rename(batch, (dir / from).string(), (dir / to).string());
    }
    return batch;
  }

  // Sets a batch's time, which start_batch takes from the clock.
  void set_created_at(std::int64_t batch, double when) {
    // Opens a second connection to the journal's database file, because the time is changed behind
    // the back of history_.
    journal::Database db(config::history_db_path());
    db.exec("UPDATE batches SET created_at = " + std::to_string(when) +
            " WHERE id = " + std::to_string(batch));
  }
  // Sets only the flag in the journal; no file moves. The pattern "%/name" compares the last part
  // of the old path. A "%" or "_" in old_name would act as a LIKE wildcard, so pass names without
  // them.
  void mark_undone(std::int64_t batch, const std::string& old_name) {
    journal::Database db(config::history_db_path());
    auto st = db.prepare("UPDATE renames SET undone = 1 WHERE batch_id = ? AND old_path LIKE ?");
    st.bind(1, batch).bind(2, "%/" + old_name);
    st.run();
  }

  fs::path only_export() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(home() / "Downloads")) {
      found.push_back(e.path());
    }
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is recorded
    // here and the empty path below keeps found[0] from being read when nothing was exported.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  // Declared before api_, which gets a pointer to it: members are destroyed in reverse order, so
  // the host outlives the AppApi.
  test_support::RecordingHost host_;
  std::shared_ptr<journal::History> history_;
  std::unique_ptr<AppApi> api_;
};

TEST_F(HistoryApiTest, AnAppliedBatchIsListedWithItsRenames) {
  config::Settings s;
  s.base_url = "http://127.0.0.1:1/v1";
  // The engine is built on the journal that api_ reads, so its batch appears in the page's
  // replies. The proposals are made by hand below, and this test analyses nothing.
  engine::Engine engine(model::create_backend(s, [](double) {}), history_);
  const fs::path dir = home() / "in";
  std::vector<engine::RenameProposal> proposals;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    write_text(dir / name, name);
    proposals.push_back({.path = (dir / name).string(), .new_name = std::string("new-") + name});
  }
  const engine::ApplyResult applied = engine.apply(proposals, "document");
  ASSERT_TRUE(applied.batch_id);

  const Json boot = call("bootstrap");
  EXPECT_EQ(boot["appName"], "Quillet");
  ASSERT_EQ(boot["batches"].size(), 1u);
  const Json& row = boot["batches"][0];
  EXPECT_EQ(row["id"], *applied.batch_id);
  // The batch is stamped by the clock, so only the shape of the time can be checked, down to the
  // minute.
  EXPECT_TRUE(
      std::regex_match(row["when"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
  EXPECT_EQ(row["count"], 3);
  EXPECT_EQ(row["active"], 3);
  EXPECT_EQ(row["profile"], "document");
  EXPECT_EQ(row["folder"], dir.string());
  // Checks the order of the keys as well as their names. A JSON type that sorts its keys would
  // give "active" first, so this fails if the row loses its insertion order.
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "when", "count", "profile", "folder", "active"}));

  const Json renames = call("renames", {*applied.batch_id});
  EXPECT_EQ(renames["batch"], *applied.batch_id);
  ASSERT_EQ(renames["renames"].size(), 3u);
  EXPECT_EQ(renames["renames"][0]["old"], "a.txt");
  EXPECT_EQ(renames["renames"][0]["new"], "new-a.txt");
  EXPECT_EQ(renames["renames"][0]["undone"], false);
  EXPECT_EQ(renames["renames"][0].begin().key(), "id");
}

TEST_F(HistoryApiTest, ATaggingIsListedWithItsTagsAndUndonePerFile) {
  config::Settings s;
  s.base_url = "http://127.0.0.1:1/v1";
  engine::Engine engine(model::create_backend(s, [](double) {}), history_);
  const fs::path file = home() / "in" / "a.txt";
  write_text(file, "a");
  std::vector<engine::RenameProposal> proposals = {
      {.path = file.string(),
       .new_name = "x.txt",
       .fields = {{"sender", "acme"}, {"topic", "rent"}}}};
  const engine::ApplyResult tagged = engine.tag(proposals, "document");
  ASSERT_TRUE(tagged.batch_id);
  const Json renames = call("renames", {*tagged.batch_id});
  ASSERT_EQ(renames["renames"].size(), 1u);
  EXPECT_EQ(renames["renames"][0]["old"], "a.txt");
  // The proposal asked for x.txt, but tagging leaves the name alone, so the journal row has the
  // same old and new name and carries the field values as tags.
  EXPECT_EQ(renames["renames"][0]["new"], "a.txt");
  EXPECT_EQ(renames["renames"][0]["tags"], "acme,rent");
  // The rename's id comes first and the batch's id second. After the undo the tags attribute is
  // gone from the file, not left behind empty.
  const Json out = call("undo_one", {renames["renames"][0]["id"], *tagged.batch_id});
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(util::get_xattr(file.string(), util::XDG_TAGS), std::nullopt);
}

TEST_F(HistoryApiTest, UndoOfABatchRestoresEveryName) {
  const auto batch = renamed_batch({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}, {"c.txt", "z.txt"}});
  const Json out = call("undo", {batch});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["reverted"], 3);
  EXPECT_EQ(out["message"], "Restored 3 name(s).");
  // An undone batch stays in the list. "active" counts the renames that can still be undone, so it
  // falls from 3 to 0, and "title" is present only when there is something to explain.
  EXPECT_EQ(out["batches"][0]["active"], 0);
  EXPECT_EQ(out.count("title"), 0u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_TRUE(fs::exists(home() / "in" / name)) << name;
  }
}

TEST_F(HistoryApiTest, UndoWithAMissingFileSummarisesAndStaysOk) {
  const auto batch = renamed_batch({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}, {"c.txt", "z.txt"}});
  // One of the three files is taken away, so two names come back and one cannot. The batch still
  // counts 3 renames, of which 3 - 2 = 1 remains active.
  fs::remove(home() / "in" / "y.txt");
  const Json out = call("undo", {batch});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["reverted"], 2);
  EXPECT_FALSE(out["title"].get<std::string>().empty());
  EXPECT_FALSE(out["message"].get<std::string>().empty());
  EXPECT_EQ(out["detail"], "missing (moved or deleted?): y.txt");
  EXPECT_EQ(out["batches"][0]["count"], 3);
  EXPECT_EQ(out["batches"][0]["active"], 1) << "the missing one stays undoable";
}

TEST_F(HistoryApiTest, UndoOfOneFile) {
  const auto batch = renamed_batch({{"a.txt", "x.txt"}, {"b.txt", "y.txt"}});
  const auto first_id = history_->batch_renames(batch)[0].id;
  Json out = call("undo_one", {first_id, batch});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["message"], "Name restored.");
  EXPECT_EQ(out["batches"][0]["active"], 1);
  EXPECT_EQ(out["renames"][0]["undone"], true);
  EXPECT_EQ(out["renames"][1]["undone"], false);
  EXPECT_TRUE(fs::exists(home() / "in" / "a.txt"));

  // The same id again: the row is already marked undone, so the call answers with a reason instead
  // of touching the file a second time.
  out = call("undo_one", {first_id, batch});
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["message"], "Couldn\u2019t restore: already restored");
}

TEST_F(HistoryApiTest, ThePageGetsTheNewest50AndTheExportHasAll60) {
  for (int i = 0; i < 60; ++i) {
    // The paths need not exist, since these calls only write to the journal. In a new journal the
    // ids run from 1 to 60, so the fiftieth newest is 60 - 49 = 11.
    const auto batch = history_->start_batch("/f", "generic");
    history_->record_rename(batch, "/f/old" + std::to_string(i), "/f/new" + std::to_string(i));
  }
  const Json rows = call("batches");
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["id"], 60) << "newest first";
  EXPECT_EQ(rows[49]["id"], 11);
  const Json out = call("export", {"csv"});
  EXPECT_EQ(out["count"], 60);
}

// The export against fixtures written by a reference CSV and JSON writer:
// CR LF line ends, quoting only where needed, \u escapes with surrogate pairs.
TEST_F(HistoryApiTest, ExportsAreByteExact) {
  // Must live through the whole test: the times in the exports and in the file names are local
  // times, and the fixtures were written for UTC.
  UtcZone utc;
  const auto one = history_->start_batch("/home/ann/Scans, 2025", "document");
  // The names are chosen for what the formats must quote or escape: a comma in the folder, then
  // double quotes, a carriage return, an accented letter, a character that needs a surrogate pair,
  // and a line feed.
  history_->record_rename(one, "/home/ann/Scans, 2025/scan 1.pdf",
                          "/home/ann/Scans, 2025/invoice-acme.pdf");
  history_->record_rename(one, "/home/ann/Scans, 2025/say \"hi\".txt",
                          "/home/ann/Scans, 2025/greeting\r.txt");
  const auto two = history_->start_batch("/home/ann/Photos", "photo");
  history_->record_rename(two, "/home/ann/Photos/IMG_0001.jpg",
                          "/home/ann/Photos/caf\u00e9-au-lait \U0001F600.jpg");
  history_->record_rename(two, "/home/ann/Photos/line\nbreak.txt",
                          "/home/ann/Photos/line-break.txt");
  // Fixed times replace the clock's. The first is 14:05 UTC and the second, 86400 seconds later,
  // is the same time on the next day.
  set_created_at(one, 1741356300);
  set_created_at(two, 1741356300 + 86400);
  // One undone rename in each batch, so that both values of the "undone" column appear in the
  // fixtures.
  mark_undone(one, "scan 1.pdf");
  mark_undone(two, "line\nbreak.txt");

  struct Case {
    const char* name;
    nlohmann::json format;
    const char* fixture;
    const char* extension;
  };
  for (const auto& c : std::vector<Case>{{"csv", "csv", "export.csv", ".csv"},
                                         {"json", "json", "export.json", ".json"},
                                         {"JSON in capitals", "JSON", "export.json", ".json"},
                                         {"anything else is csv", "xml", "export.csv", ".csv"},
                                         {"absent is csv", nullptr, "export.csv", ".csv"}}) {
    SCOPED_TRACE(c.name);
    const std::time_t before = std::time(nullptr);
    // The array is spelled out because braces around a single json value can be read as a copy of
    // that value instead of a list of one, depending on the compiler.
    const Json out = call("export", nlohmann::json::array({c.format}));
    ASSERT_EQ(out["ok"], true) << out.dump();
    EXPECT_EQ(out["count"], 4);
    const fs::path file = only_export();
    EXPECT_EQ(out["path"], file.string());
    EXPECT_EQ(file.extension(), c.extension);
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex(R"(quillet-history-\d{8}-\d{6}\.(csv|json))")));
    char stamp[32];
    std::tm tm{};
    localtime_r(&before, &tm);
    std::strftime(stamp, sizeof stamp, "quillet-history-%Y%m%d-", &tm);
    // rfind with position 0 tests for a prefix. Only the day is compared, since the seconds may
    // have moved on; the pattern above checks the shape of the rest.
    EXPECT_EQ(file.filename().string().rfind(stamp, 0), 0u);
    EXPECT_EQ(out["message"], "Exported 4 renames \u2192 " + file.filename().string());
    EXPECT_EQ(read_text(file), read_text(fs::path(QUILLET_TEST_DATA) / "history" / c.fixture));
    EXPECT_EQ(host_.requests().back(), "reveal " + file.string());
    // only_export expects a single file in the folder, so each round removes its own.
    fs::remove(file);
  }
}

TEST_F(HistoryApiTest, AnEmptyJournalExportsTheHeaderOrAnEmptyList) {
  Json out = call("export", {"csv"});
  EXPECT_EQ(out["count"], 0);
  // With no rows the CSV is still a table with its header line, while the JSON below is a bare
  // empty list without a line end.
  EXPECT_EQ(read_text(only_export()), "batch,when,folder,profile,old_name,new_name,undone\r\n");
  fs::remove(only_export());
  out = call("export", {"json"});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(read_text(only_export()), "[]");
}

TEST_F(HistoryApiTest, AWriteFailureIsReportedAndNothingIsRevealed) {
  fs::remove(home() / "Downloads");
  const Json out = call("export", {"csv"});
  EXPECT_EQ(out["ok"], false);
  const std::string message = out["message"];
  // Compared as a prefix, because the file name goes on with a time the test cannot know.
  EXPECT_EQ(message.rfind("Couldn\u2019t write the file: [Errno 2] No such file or directory: '" +
                              (home() / "Downloads").string() + "/quillet-history-",
                          0),
            0u)
      << message;
  EXPECT_FALSE(fs::exists(home() / "Downloads")) << "the folder is never made";
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(HistoryApiTest, TheDownloadFolderFollowsTheUserDirsFile) {
  struct Case {
    const char* name;
    std::string file; // empty: no user-dirs.dirs
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"no file", "", home() / "Downloads"},
      {"under home", "XDG_DOWNLOAD_DIR=\"$HOME/Fichiers re\\\"\\\\us\"\n",
       home() / "Fichiers re\"\\us"},
      {"absolute", "# a comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n",
       "/srv/dl"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home()},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", home() / "Downloads"},
      {"relative is ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", home() / "Downloads"},
      {"unquoted is ignored", "XDG_DOWNLOAD_DIR=$HOME/dl\n", home() / "Downloads"},
  };
  const fs::path dirs = home() / ".config" / "user-dirs.dirs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that "no file" really has none. Removing a file that is
    // not there is no error.
    fs::remove(dirs);
    if (!c.file.empty()) {
      write_text(dirs, c.file);
    }
    // Only the path is worked out; the folders named in the cases are never made.
    EXPECT_EQ(download_dir(), c.expected);
  }
}

TEST_F(HistoryApiTest, ClearAsksFirstAndOnlyWhenThereIsSomethingToClear) {
  Json out = call("clear_all");
  EXPECT_EQ(out["ok"], false);
  EXPECT_TRUE(out["batches"].empty());
  EXPECT_TRUE(host_.questions().empty()) << "no dialog for an empty journal";

  renamed_batch({{"a.txt", "x.txt"}});
  // The user says no: the question is asked, the batch stays, and the answer is not ok.
  host_.confirm_answer = false;
  out = call("clear_all");
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["batches"].size(), 1u);
  ASSERT_EQ(host_.questions().size(), 1u);
  EXPECT_EQ(host_.questions()[0],
            "Clear all history?\nThis erases the entire rename history.\n\nYour files are not "
            "touched, but Undo will no longer be available for any past batch.");

  host_.confirm_answer = true;
  out = call("clear_all");
  EXPECT_EQ(out["ok"], true);
  EXPECT_TRUE(out["batches"].empty());
  EXPECT_EQ(out["message"], "History cleared.");
  EXPECT_TRUE(history_->list_batches().empty());
  EXPECT_TRUE(fs::exists(home() / "in" / "x.txt")) << "files are not touched";
}

TEST_F(HistoryApiTest, BadArgumentsAreRefusedWithASentence) {
  struct Case {
    const char* op;
    nlohmann::json args;
    const char* error;
  };
  // Wrong types are refused, not converted: "1" is a text, true is not taken as 1, and 1.5 has a
  // fraction. These mistakes come out of call as exceptions, unlike a failed undo, which answers
  // with ok false.
  for (const auto& c : std::vector<Case>{
           {"undo", {"1"}, "The batch id must be a whole number."},
           {"undo", nlohmann::json::array(), "The batch id must be a whole number."},
           {"renames", {1.5}, "The batch id must be a whole number."},
           {"undo_one", {3, nullptr}, "The batch id must be a whole number."},
           {"undo_one", {true, 1}, "The rename id must be a whole number."},
           {"export", {42}, "The export format must be a text."},
       }) {
    // The inner brackets make a std::string first; two plain C strings cannot be added.
    SCOPED_TRACE(c.op + (" " + c.args.dump()));
    try {
      call(c.op, c.args);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // No batch 2 exists here, and the call still answers with the id it was given.
  EXPECT_EQ(call("renames", {2.0})["batch"], 2) << "a whole float is a whole number";
}

TEST(HistoryExport, TextForms) {
  // Calls the two writers directly, without a journal. The comma puts quotes around /a,b, the
  // quote in o"ld is doubled in CSV and gets a backslash in JSON, and plain fields stay bare. The
  // flag is "False" in CSV but false in JSON.
  const std::vector<ExportRecord> records = {
      {7, "2025-01-02 03:04", "/a,b", "p", "o\"ld", "new", false}};
  EXPECT_EQ(export_csv(records), "batch,when,folder,profile,old_name,new_name,undone\r\n"
                                 "7,2025-01-02 03:04,\"/a,b\",p,\"o\"\"ld\",new,False\r\n");
  EXPECT_EQ(export_json(records), "[\n  {\n    \"batch\": 7,\n    \"when\": \"2025-01-02 03:04\",\n"
                                  "    \"folder\": \"/a,b\",\n    \"profile\": \"p\",\n"
                                  "    \"old_name\": \"o\\\"ld\",\n    \"new_name\": \"new\",\n"
                                  "    \"undone\": false\n  }\n]");
}

} // namespace
} // namespace quillet::shell
