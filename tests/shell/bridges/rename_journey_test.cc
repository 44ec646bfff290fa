// The Rename page's journey through the bridge, as the page drives it:
// analyse a folder of mixed files, edit a name, rename, undo; into an output
// folder and into category folders; the refusals and the write test.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/naming/correction_store.h"
#include "core/util/cancel.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"
#include "core/util/xattrs.h"
#include "shell/app_session.h"
#include "shell/bridges/rename_api.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

std::string email(const std::string& subject, const std::string& body) {
  return "From: Acme Billing <billing@acme.example>\r\nTo: you@example.com\r\nSubject: " + subject +
         "\r\nDate: Tue, 12 Mar 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n";
}

class RenameJourneyTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    config::Settings s;
    s.base_url = server_.base_url();
    s.fallback_base_url = test_support::unused_base_url();
    s.manage_server = false;
    s.max_retries = 0;
    AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(s);
    session_ = std::make_unique<AppSession>(host_, options);
  }
  void TearDown() override { session_.reset(); }

  Json call(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    return session_->call(op, args);
  }

  // The pushes of one run, once "done" or "failed" has arrived.
  std::vector<test_support::RecordingHost::Pushed> wait_for_run(std::size_t already = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto pushes = host_.pushes();
      for (std::size_t i = already; i < pushes.size(); ++i) {
        if (pushes[i].event == "done" || pushes[i].event == "failed") {
          return {pushes.begin() + static_cast<std::ptrdiff_t>(already), pushes.end()};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the run never ended";
    return {};
  }

  // Analyses `folder` and returns the review rows by old name, and "done".
  std::pair<std::map<std::string, Json>, Json> analyze(const fs::path& folder,
                                                       Json opts = Json::object()) {
    const std::size_t before = host_.pushes().size();
    Json started = call("rename_analyze", nlohmann::json::array({folder.string(), opts}));
    EXPECT_EQ(started["ok"], true) << started.dump();
    std::map<std::string, Json> rows;
    Json done;
    for (const auto& p : wait_for_run(before)) {
      if (p.event == "card") {
        rows[p.payload["row"]["oldName"].get<std::string>()] = p.payload["row"];
      } else if (p.event == "done") {
        done = p.payload;
      }
    }
    return {rows, done};
  }

  // The apply request for every successful row, with names as proposed.
  static Json rows_as_proposed(const std::map<std::string, Json>& rows) {
    Json out = Json::array();
    for (const auto& [name, row] : rows) {
      if (row["ok"] == true) {
        out.push_back({{"id", row["id"]}, {"name", row["proposed"]}});
      }
    }
    return out;
  }

  fs::path make_mixed_folder() {
    const fs::path dir = home() / "inbox";
    test_support::make_pdf(dir / "scan001.pdf",
                           "ACME Insurance invoice for car policy renewal 2024");
    test_support::make_zip(
        dir / "report.docx",
        {{"[Content_Types].xml", "<Types/>"},
         {"word/document.xml",
          test_support::docx_document({"Quarterly report", "Revenue grew in spring"})}});
    write_text(dir / "mail.eml", email("Your March invoice", "Rent invoice for March."));
    write_text(dir / "notes.txt", "Shopping list: apples, bread, coffee beans.");
    test_support::make_jpeg(dir / "IMG_0001.jpg", 64, 48);
    test_support::make_png(dir / "shot.png", 40, 30, false);
    test_support::make_heic(dir / "photo.heic", 32, 32, 1); // skipped by the checks when no encoder
    write_text(dir / "copy-a.txt", "The very same bytes in two files.");
    write_text(dir / "copy-b.txt", "The very same bytes in two files.");
    write_text(dir / "movie.mov", "not really a movie");
    return dir;
  }

  test_support::ModelServer server_;
  test_support::RecordingHost host_;
  std::unique_ptr<AppSession> session_;
};
// An analysis on its own thread while the page calls in (no pictures: libvips'
// threads are beyond ThreadSanitizer); these run under ThreadSanitizer too.
class RenameJourneyConcurrencyTest : public RenameJourneyTest {};

TEST_F(RenameJourneyTest, AnalyseEditRenameInPlaceAndUndo) {
  const fs::path dir = make_mixed_folder();
  std::map<fs::path, std::string> bytes_before;
  for (const auto& e : fs::directory_iterator(dir)) {
    bytes_before[e.path().filename()] = test_support::read_text(e.path());
  }
  auto [rows, done] = analyze(dir);
  const std::size_t supported = bytes_before.size() - 1; // all but the .mov
  EXPECT_EQ(rows.size(), supported);
  EXPECT_EQ(done["total"], supported);
  EXPECT_EQ(done["skipped"], "  \u00b7  1 skipped (.mov)");
  EXPECT_EQ(done["stopped"], false);
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(row["ok"], true) << row.dump();
    EXPECT_FALSE(row["proposed"].get<std::string>().empty());
    EXPECT_TRUE(row.contains("rationale") && row.contains("tags") && row.contains("raw_output"));
  }
  EXPECT_EQ(rows["IMG_0001.jpg"]["isImage"], true);
  EXPECT_EQ(rows["notes.txt"]["rationale"]["read"], "Read the text");

  Json dups = call("rename_find_duplicates");
  ASSERT_EQ(dups["groups"].size(), 1u);
  EXPECT_EQ(dups["groups"][0], (Json::array({rows["copy-a.txt"]["id"], rows["copy-b.txt"]["id"]})));

  // Exclude one row, edit another.
  EXPECT_EQ(call("rename_exclude", nlohmann::json::array({rows["shot.png"]["id"]}))["message"],
            "Removed from batch (file untouched).");
  Json request = rows_as_proposed(rows);
  // The user replaces the first word of the proposed name.
  const std::string stem = rows["notes.txt"]["stem"];
  const auto cut = stem.find_first_of("_-");
  const std::string edited_stem = "Zebra" + (cut == std::string::npos ? "" : stem.substr(cut));
  for (auto& r : request) {
    if (r["id"] == rows["notes.txt"]["id"]) {
      r["name"] = edited_stem + ".txt";
    }
  }
  Json result = call("rename_apply", nlohmann::json::array({request, "auto", ""}));
  EXPECT_EQ(result["ok"], true) << result.dump();
  const int renamed = result["renamed"].get<int>();
  EXPECT_EQ(renamed, static_cast<int>(supported) - 1) << result.dump();
  EXPECT_EQ(result["message"],
            "Renamed " + util::count_noun(renamed, "file") + ".  Undo is available.");
  EXPECT_TRUE(result["failed"].empty());
  EXPECT_EQ(result["undoable"], true);
  EXPECT_TRUE(fs::exists(dir / (edited_stem + ".txt")));
  EXPECT_TRUE(fs::exists(dir / "shot.png")) << "the excluded file stays";
  // Same bytes under the new names.
  std::multiset<std::string> contents_before, contents_after;
  for (const auto& [name, content] : bytes_before) {
    contents_before.insert(content);
  }
  for (const auto& e : fs::directory_iterator(dir)) {
    contents_after.insert(test_support::read_text(e.path()));
  }
  EXPECT_EQ(contents_before, contents_after);
  // The edit was learned.
  bool learned = false;
  for (const auto& rule : naming::CorrectionStore().list_rules()) {
    learned = learned || rule.to == "Zebra";
  }
  EXPECT_TRUE(learned);
  Json undo = call("rename_undo");
  EXPECT_EQ(undo["ok"], true);
  EXPECT_EQ(undo["reverted"], renamed);
  EXPECT_EQ(undo["message"], "Reverted " + util::count_noun(renamed, "rename") + ".");
  for (const auto& [name, content] : bytes_before) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(call("rename_undo")["message"], "Nothing to undo.");
}

TEST_F(RenameJourneyTest, ALeftOutFileCanBePutBackAndIsRenamedAgain) {
  const fs::path dir = home() / "few";
  write_text(dir / "a.txt", "Acme invoice");
  write_text(dir / "b.txt", "Globex letter");
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), 2u);
  const Json a_id = rows["a.txt"]["id"];
  EXPECT_EQ(call("rename_exclude", nlohmann::json::array({a_id}))["ok"], true);
  // Left out, the row is not renamed even when the page sends it.
  Json request = rows_as_proposed(rows);
  Json put_back = call("rename_include", nlohmann::json::array({a_id}));
  EXPECT_EQ(put_back["ok"], true) << put_back.dump();
  EXPECT_EQ(call("rename_include", nlohmann::json::array({a_id}))["ok"], false)
      << "a row in the batch is not put back twice";
  Json result = call("rename_apply", nlohmann::json::array({request, "auto", ""}));
  EXPECT_EQ(result["renamed"], 2) << result.dump();
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  // A row left out whose file went meanwhile is not put back.
  call("rename_undo");
  auto [again, done2] = analyze(dir);
  const Json b_id = again["b.txt"]["id"];
  call("rename_exclude", nlohmann::json::array({b_id}));
  fs::remove(dir / "b.txt");
  Json gone = call("rename_include", nlohmann::json::array({b_id}));
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["message"], "That file is gone: b.txt");
}

TEST_F(RenameJourneyTest, KeepNamesAndAddTagsThenUndo) {
  const fs::path dir = home() / "tagged";
  write_text(dir / "a.txt", "Acme invoice");
  write_text(dir / "b.txt", "Globex letter");
  server_.add_rule({.contains = {"Acme"}, .reply = "acme | invoice | march"});
  auto [rows, done] = analyze(dir, Json{{"default_profile", "generic"}});
  ASSERT_EQ(rows.size(), 2u);
  Json result = call("rename_apply",
                     nlohmann::json::array({rows_as_proposed(rows), "generic", TAGS_DESTINATION}));
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["tagged"], true);
  EXPECT_EQ(result["renamed"], 2);
  EXPECT_EQ(result["message"], "Tagged 2 file(s); their names are kept.  Undo is available.");
  EXPECT_TRUE(fs::exists(dir / "a.txt") && fs::exists(dir / "b.txt"));
  EXPECT_EQ(util::get_xattr((dir / "a.txt").string(), util::XDG_TAGS), "acme,invoice")
      << "the third value is not one of its field's words";

  Json undo = call("rename_undo");
  EXPECT_EQ(undo["reverted"], 2) << undo.dump();
  EXPECT_EQ(util::get_xattr((dir / "a.txt").string(), util::XDG_TAGS), std::nullopt);

  // On a disk without extended attributes each file is refused, with words that say so.
  const util::NoXattrsUnder stick(dir.string());
  Json refused = call("rename_apply",
                      nlohmann::json::array({rows_as_proposed(rows), "generic", TAGS_DESTINATION}));
  EXPECT_EQ(refused["renamed"], 0) << refused.dump();
  ASSERT_EQ(refused["failed"].size(), 2u);
  EXPECT_EQ(refused["failed"][0]["error"], engine::NO_TAGS_HERE);
}

TEST_F(RenameJourneyTest, IntoAnOutputFolderAndIntoCategoryFolders) {
  const fs::path dir = home() / "in";
  test_support::make_pdf(dir / "a.pdf", "ACME invoice for March rent");
  write_text(dir / "b.txt", "Meeting notes about the garden");
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), 2u);
  const fs::path out = home() / "out";
  Json moved =
      call("rename_apply", nlohmann::json::array({rows_as_proposed(rows), "auto", out.string()}));
  EXPECT_EQ(moved["renamed"], 2) << moved.dump();
  EXPECT_EQ(moved["movedTo"], out.string());
  EXPECT_EQ(moved["message"], "Renamed 2 files \u2192 out.  Undo is available.");
  for (const auto& a : moved["applied"]) {
    EXPECT_TRUE(fs::exists(out / a["current"].get<std::string>())) << a.dump();
  }
  EXPECT_EQ(call("rename_undo")["reverted"], 2);
  EXPECT_TRUE(fs::exists(dir / "a.pdf") && fs::exists(dir / "b.txt"));

  std::tie(rows, done) = analyze(dir);
  const fs::path base = home() / "sorted";
  Json organized =
      call("rename_apply", nlohmann::json::array({rows_as_proposed(rows), "auto",
                                                  std::string(ORGANIZE_PREFIX) + base.string()}));
  EXPECT_EQ(organized["organized"], true);
  EXPECT_EQ(organized["renamed"], 2) << organized.dump();
  int placed = 0;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    placed += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(placed, 2);
  EXPECT_NE(organized["message"].get<std::string>().find(" into "), std::string::npos);
}

// Three files that the test model files under three categories.
fs::path make_three_kinds(const fs::path& dir) {
  write_text(dir / "one.txt", "ACME invoice for March rent");
  write_text(dir / "two.txt", "Bakery receipt for bread and coffee");
  write_text(dir / "three.txt", "A letter from grandma about the garden");
  return dir;
}

// Every file of the folder, by name, at any depth below it.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out.insert(fs::relative(e.path(), dir).string());
    }
  }
  return out;
}

// One Rename into category folders is one batch per folder in History, and
// the page's Undo takes all of them back; the folders Quillet made for them
// go when they are left empty, folders that were there before stay, and the
// rows are as before, so Rename works again.
TEST_F(RenameJourneyTest, UndoTakesBackAWholeFilingIntoCategoryFolders) {
  struct Case {
    const char* name;
    bool base_exists;
    bool user_folder; // an "Invoices" folder of the user's, with a file in it
  };
  const Case cases[] = {
      {"base made by the filing", false, false},
      {"base of the user's", true, false},
      {"a category folder of the user's", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_three_kinds(home() / c.name / "in");
    const fs::path base = home() / c.name / "sorted";
    if (c.base_exists) {
      fs::create_directories(base);
    }
    if (c.user_folder) {
      write_text(base / "Invoices" / "mine.pdf", "the user's own");
    }
    auto [rows, done] = analyze(dir);
    ASSERT_EQ(rows.size(), 3u);
    const std::size_t batches_before = session_->history()->list_batches(1000).size();
    const Json request = rows_as_proposed(rows);
    Json filed = call(
        "rename_apply",
        nlohmann::json::array({request, "auto", std::string(ORGANIZE_PREFIX) + base.string()}));
    ASSERT_EQ(filed["renamed"], 3) << filed.dump();
    EXPECT_EQ(filed["message"], "Renamed 3 files into 3 folders.  Undo is available.");
    EXPECT_EQ(session_->history()->list_batches(1000).size(), batches_before + 3)
        << "one batch per folder";
    for (const auto& a : filed["applied"]) {
      EXPECT_TRUE(fs::exists(a["path"].get<std::string>())) << a.dump();
    }

    Json undo = call("rename_undo");
    EXPECT_EQ(undo["reverted"], 3) << undo.dump();
    EXPECT_EQ(undo["message"], "Reverted 3 renames.");
    EXPECT_EQ(undo["undoable"], false);
    EXPECT_EQ(files_below(dir), (std::set<std::string>{"one.txt", "two.txt", "three.txt"}));
    ASSERT_EQ(undo["rows"].size(), 3u);
    for (const auto& r : undo["rows"]) {
      const std::string name = r["name"];
      ASSERT_TRUE(rows.count(name)) << r.dump();
      EXPECT_EQ(r["id"], rows[name]["id"]);
      EXPECT_EQ(r["path"], (dir / name).string());
    }
    if (!c.base_exists) {
      EXPECT_FALSE(fs::exists(base)) << "the emptied base Quillet made is removed";
    } else if (!c.user_folder) {
      EXPECT_TRUE(fs::is_directory(base));
      EXPECT_TRUE(fs::is_empty(base)) << "the category folders Quillet made are removed";
    } else {
      EXPECT_EQ(files_below(base), std::set<std::string>{"Invoices/mine.pdf"});
    }
    EXPECT_EQ(call("rename_undo")["message"], "Nothing to undo.");

    // The rows are as before the rename: the same request renames them again.
    Json again = call("rename_apply", nlohmann::json::array({request, "auto", ""}));
    EXPECT_EQ(again["renamed"], 3) << again.dump();
    EXPECT_EQ(call("rename_undo")["reverted"], 3);
  }
}

// Every undo puts the rows back with their current paths, wherever it was
// made: a later filing uses the right paths. An apply that renames nothing
// records no batch.
TEST_F(RenameJourneyTest, EveryUndoPutsTheRowsBack) {
  const fs::path dir = make_three_kinds(home() / "in");
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), 3u);
  const Json request = rows_as_proposed(rows);
  auto batches = [&] { return session_->history()->list_batches(1000); };
  // The pushes that told the page about rows given back, since `from`.
  auto reverted_rows = [&](std::size_t from) {
    std::map<std::string, std::string> out; // id → path
    const auto pushes = host_.pushes();
    for (std::size_t i = from; i < pushes.size(); ++i) {
      if (pushes[i].page == "rename" && pushes[i].event == "reverted") {
        for (const auto& r : pushes[i].payload["rows"]) {
          out[r["id"]] = r["path"];
        }
      }
    }
    return out;
  };
  std::map<std::string, std::string> original; // id → path
  for (const auto& [name, row] : rows) {
    original[row["id"]] = (dir / name).string();
  }

  // Moved into an output folder, then undone from the History page.
  const fs::path out1 = home() / "out1";
  Json moved = call("rename_apply", nlohmann::json::array({request, "auto", out1.string()}));
  ASSERT_EQ(moved["renamed"], 3) << moved.dump();
  std::size_t pushed = host_.pushes().size();
  Json history_undo = call("history_undo", nlohmann::json::array({batches().front().id}));
  EXPECT_EQ(history_undo["reverted"], 3) << history_undo.dump();
  EXPECT_EQ(reverted_rows(pushed), original);
  EXPECT_FALSE(fs::exists(out1)) << "the output folder Quillet made is removed once empty";

  // Filing into category folders now starts from where the files are.
  const fs::path base = home() / "sorted";
  Json filed =
      call("rename_apply",
           nlohmann::json::array({request, "auto", std::string(ORGANIZE_PREFIX) + base.string()}));
  EXPECT_EQ(filed["renamed"], 3) << filed.dump();
  EXPECT_TRUE(filed["failed"].empty()) << filed.dump();

  // Undone by another program on the same journal (quillet-cli undo): the
  // rows are put back before the next Rename uses them.
  {
    journal::History elsewhere;
    EXPECT_EQ(elsewhere.undo_batches(elsewhere.latest_undoable_apply()).count, 3);
  }
  EXPECT_EQ(files_below(dir), (std::set<std::string>{"one.txt", "two.txt", "three.txt"}));
  Json in_place = call("rename_apply", nlohmann::json::array({request, "auto", ""}));
  EXPECT_EQ(in_place["renamed"], 3) << in_place.dump();
  pushed = host_.pushes().size();
  Json undone = call("rename_undo");
  EXPECT_EQ(undone["reverted"], 3);
  EXPECT_EQ(undone["rows"].size(), 3u);
  EXPECT_TRUE(reverted_rows(pushed).empty()) << "the page's own undo answers with its rows";

  // Every file's new name is taken: nothing is renamed and no batch is kept.
  for (const auto& r : request) {
    write_text(dir / r["name"].get<std::string>(), "already here");
  }
  const std::size_t before = batches().size();
  Json nothing = call("rename_apply", nlohmann::json::array({request, "auto", ""}));
  EXPECT_EQ(nothing["renamed"], 0) << nothing.dump();
  EXPECT_EQ(nothing["failed"].size(), 3u);
  EXPECT_EQ(batches().size(), before);
}

// A volume like exFAT through FUSE: no exclusive rename and no hard links.
// A rename between two folders is a move across devices.
int renameat2_on_fuse(int olddirfd, const char* from, int newdirfd, const char* to,
                      unsigned flags) {
  if (fs::path(from).parent_path() != fs::path(to).parent_path()) {
    errno = EXDEV;
    return -1;
  }
  if (flags & RENAME_NOREPLACE) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(olddirfd, from, newdirfd, to, flags);
}
int link_on_fuse(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}

// A move that the volume refuses is reported in the system's words, not as
// a file that moved away since the analysis; the file stays where it was.
// A file changed since the analysis is refused in words of its own.
TEST_F(RenameJourneyTest, FailuresSayWhatReallyHappened) {
  const fs::path dir = home() / "in";
  write_text(dir / "a.txt", "text about a bicycle");
  write_text(dir / "b.txt", "text about a canoe");
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), 2u);
  const util::RenameCalls saved = util::rename_calls();
  util::rename_calls().renameat2 = renameat2_on_fuse;
  util::rename_calls().link = link_on_fuse;
  Json moved =
      call("rename_apply",
           nlohmann::json::array(
               {Json::array({{{"id", rows["a.txt"]["id"]}, {"name", rows["a.txt"]["proposed"]}}}),
                "auto", (home() / "exfat").string()}));
  util::rename_calls() = saved;
  EXPECT_EQ(moved["renamed"], 0) << moved.dump();
  ASSERT_EQ(moved["failed"].size(), 1u);
  EXPECT_EQ(moved["failed"][0]["error"].get<std::string>().rfind("[Errno 38] ", 0), 0u)
      << moved.dump();
  EXPECT_FALSE(moved["failed"][0].contains("missing"));
  EXPECT_EQ(moved["failedHead"], "1 file could not be renamed");
  EXPECT_EQ(moved["failedAdvice"].get<std::string>().rfind("Your system reported: [Errno 38] ", 0),
            0u);
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(home() / "exfat")) << "the output folder made for it is removed again";

  // b.txt is saved anew under its name after the analysis; a.txt is gone.
  write_text(dir / "new.tmp", "another text entirely");
  fs::rename(dir / "new.tmp", dir / "b.txt");
  fs::remove(dir / "a.txt");
  Json result = call("rename_apply", nlohmann::json::array({rows_as_proposed(rows), "auto", ""}));
  EXPECT_EQ(result["renamed"], 0) << result.dump();
  std::map<std::string, Json> failed;
  for (const auto& f : result["failed"]) {
    failed[f["name"]] = f;
  }
  ASSERT_EQ(failed.size(), 2u) << result.dump();
  EXPECT_EQ(failed["b.txt"]["error"], "changed since the analysis \u2014 analyse again");
  EXPECT_EQ(failed["a.txt"]["missing"], true);
  EXPECT_EQ(test_support::read_text(dir / "b.txt"), "another text entirely");
}

// A Rename stopped part-way (the window closing) reports the files it did
// not start as skipped, never as renamed.
TEST_F(RenameJourneyTest, AStoppedRenameReportsTheRestAsSkipped) {
  const fs::path dir = make_three_kinds(home() / "in");
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), 3u);
  int checks = 0;
  Json result;
  {
    util::CancelScope scope([&] { return ++checks >= 2; });
    result = call("rename_apply", nlohmann::json::array({rows_as_proposed(rows), "auto", ""}));
  }
  EXPECT_EQ(result["renamed"], 1) << result.dump();
  EXPECT_EQ(result["applied"].size(), 1u);
  EXPECT_EQ(result["skipped"].size(), 2u);
  EXPECT_TRUE(result["failed"].empty());
  EXPECT_EQ(result["message"],
            "Renamed 1 file.  Undo is available.  Stopped before 2 files; they keep their "
            "names.");
  for (const auto& s : result["skipped"]) {
    EXPECT_TRUE(fs::exists(dir / s["name"].get<std::string>())) << s.dump();
  }
}

TEST_F(RenameJourneyConcurrencyTest, RefusalsLeaveFilesWhereTheyAre) {
  const fs::path dir = home() / "r";
  write_text(dir / "a.txt", "text about a bicycle");
  auto [rows, done] = analyze(dir);
  const std::string id = rows["a.txt"]["id"];
  struct Case {
    const char* name;
    Json request;
    std::string destination;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"organize without a base", Json::array({{{"id", id}, {"name", "x.txt"}}}),
       "organize:", "Pick a base folder to organize into first."},
      {"nothing changed in place", Json::array({{{"id", id}, {"name", "a.txt"}}}), "",
       "Nothing to rename."},
      {"empty name", Json::array({{{"id", id}, {"name", "  "}}}), "", "Nothing to rename."},
      {"unknown row", Json::array({{{"id", "r99"}, {"name", "x.txt"}}}), "", "Nothing to rename."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = call("rename_apply", nlohmann::json::array({c.request, "auto", c.destination}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
  }
  // Unsafe edited names are refused per file; the file stays.
  for (const char* unsafe : {"../escaped.txt", "sub/x.txt", ".hidden.txt"}) {
    SCOPED_TRACE(unsafe);
    Json r =
        call("rename_apply",
             nlohmann::json::array({Json::array({{{"id", id}, {"name", unsafe}}}), "auto", ""}));
    EXPECT_EQ(r["renamed"], 0) << r.dump();
    ASSERT_EQ(r["failed"].size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(fs::exists(home() / "escaped.txt"));
  }
}

TEST_F(RenameJourneyTest, PermissionDiagnosisNamesOwnerOrMode) {
  const fs::path dir = home() / "locked";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0555);
  EXPECT_EQ(RenameApi::permission_diagnosis(dir.string()),
            "You own locked but its permissions (555) don't allow writing, so nothing can be "
            "renamed there. Nothing was renamed.");
  if (::geteuid() == 0) {
    // Only root can give a folder away; 65534 is "nobody" on Debian.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(RenameApi::permission_diagnosis(dir.string()),
              "locked belongs to \u201cnobody\u201d, not to you (\u201croot\u201d), so your "
              "system won't let Quillet rename inside it. Change the owner, or copy the files "
              "somewhere you own. Nothing was renamed.");
    ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
    EXPECT_NE(RenameApi::permission_diagnosis(dir.string()).find("\u201cuid 12345\u201d"),
              std::string::npos);
  }
  EXPECT_EQ(RenameApi::permission_diagnosis((home() / "gone").string()),
            "Your system refused to let Quillet change files in gone. Nothing was renamed.");
  ::chmod(dir.c_str(), 0755);
}

TEST_F(RenameJourneyTest, WriteTestCases) {
  write_text(home() / "file", "x");
  EXPECT_EQ(RenameApi::folder_write_problem((home() / "nowhere").string()),
            "That folder no longer exists: " + (home() / "nowhere").string());
  EXPECT_EQ(RenameApi::folder_write_problem((home() / "file").string()),
            "Not a folder: " + (home() / "file").string());
  EXPECT_EQ(RenameApi::folder_write_problem(home().string()), "");
  // The probe file is gone again.
  for (const auto& e : fs::directory_iterator(home())) {
    EXPECT_EQ(e.path().filename().string().rfind(".quillet-write-test-", 0), std::string::npos);
  }
}

TEST_F(RenameJourneyConcurrencyTest, RunRefusalsAndStop) {
  write_text(home() / "only.mov", "x");
  EXPECT_EQ(
      call("rename_analyze", nlohmann::json::array({home().string(), Json::object()}))["message"],
      "The folder only contains unsupported file types (.mov).");
  EXPECT_EQ(
      call("rename_analyze", nlohmann::json::array({"/no/such/dir", Json::object()}))["message"],
      "Choose a valid folder first.");
  EXPECT_EQ(call("rename_regenerate", nlohmann::json::array({"r1"}))["message"],
            "That row is no longer here.");

  // A slow model: Stop ends the run after the file in hand.
  server_.add_rule({.reply = "slow | reply", .delay_seconds = 0.4});
  const fs::path dir = home() / "many";
  for (int i = 0; i < 6; ++i) {
    write_text(dir / ("f" + std::to_string(i) + ".txt"), "note number " + std::to_string(i));
  }
  const std::size_t before = host_.pushes().size();
  ASSERT_EQ(call("rename_analyze", nlohmann::json::array({dir.string(), Json::object()}))["ok"],
            true);
  EXPECT_EQ(
      call("rename_analyze", nlohmann::json::array({dir.string(), Json::object()}))["message"],
      "An analysis is already running.");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  call("rename_stop_analyze");
  Json done;
  for (const auto& p : wait_for_run(before)) {
    if (p.event == "done") {
      done = p.payload;
    }
  }
  EXPECT_EQ(done["stopped"], true);
  EXPECT_LT(done["total"].get<int>(), 6);
}

// A file with nothing in it has nothing to name it by: its card says it was
// skipped, the run's end counts it as skipped and not as an error, and
// nothing of it is applied.
TEST_F(RenameJourneyTest, EmptyFilesAreSkippedAndSaySo) {
  const fs::path dir = home() / "empties";
  write_text(dir / "notes.txt", "Minutes of the rowing club");
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"zero.txt", ""}, {"blank.md", " \n\t\n  "}, {"zero.pdf", ""},
      {"zero.jpg", ""}, {"zero.docx", ""},         {"zero.eml", ""},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, c.content);
  }
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), cases.size() + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& row = rows[c.name];
    EXPECT_EQ(row["ok"], false);
    EXPECT_EQ(row["skipped"], true);
    EXPECT_EQ(row["errorHead"], "Skipped \u2014 the file is empty");
    EXPECT_EQ(row["errorDetail"], "There is nothing in it to name it by.");
  }
  EXPECT_EQ(rows["notes.txt"]["ok"], true);
  EXPECT_EQ(rows["notes.txt"]["skipped"], nullptr) << "only a failed row can be skipped";
  EXPECT_EQ(done["errors"], 0) << done.dump();
  EXPECT_EQ(done["ok"], 1);
  EXPECT_EQ(done["skipped"], "  \u00b7  6 empty files skipped");
  for (const auto& p : host_.pushes()) {
    if (p.event == "progress") {
      EXPECT_EQ(p.payload["errors"], 0) << "an empty file is not counted as an error";
    }
  }
  // A file that really fails stays a failure.
  server_.add_rule({.contains = {"brokenfile"}, .status = 500});
  write_text(dir / "broken.txt", "the brokenfile");
  auto [again, done_again] = analyze(dir);
  EXPECT_EQ(again["broken.txt"]["skipped"], false);
  EXPECT_EQ(done_again["errors"], 1);
}

// "done" means the run is over: a caller that hears it may start the next
// run at once (a command line going through the folders of a tree does),
// and with reused analyses the runs are quick.
TEST_F(RenameJourneyTest, TheNextRunMayStartAsSoonAsTheLastIsDone) {
  std::vector<fs::path> folders;
  for (int f = 0; f < 4; ++f) {
    folders.push_back(home() / "tree" / ("f" + std::to_string(f)));
    write_text(folders.back() / "a.txt", "Invoice number " + std::to_string(f));
  }
  for (int round = 0; round < 5; ++round) {
    for (const auto& folder : folders) {
      SCOPED_TRACE(folder.string() + " round " + std::to_string(round));
      auto [rows, done] = analyze(folder); // expects "ok" from rename_analyze
      EXPECT_EQ(done["ok"], 1);
      if (round > 0) {
        EXPECT_EQ(done["reused"], 1);
      }
    }
  }
}

// Regenerating takes one worker in turn instead of a thread per click.
TEST_F(RenameJourneyTest, RegenerationsShareOneWorker) {
  const fs::path dir = home() / "regen";
  for (int i = 0; i < 4; ++i) {
    write_text(dir / ("n" + std::to_string(i) + ".txt"), "note number " + std::to_string(i));
  }
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(done["ok"], 4);
  server_.add_rule({.reply = "again | reply", .delay_seconds = 0.3});
  const std::size_t before = host_.pushes().size();
  const int requests_before = server_.count("/v1/chat/completions");
  for (const auto& [name, row] : rows) {
    EXPECT_EQ(call("rename_regenerate", nlohmann::json::array({row["id"]}))["ok"], true);
  }
  // Counted while the requests are answered: never more than one regen
  // thread at a time.
  auto regen_threads = [] {
    int n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "regen";
    }
    return n;
  };
  int most = 0;
  std::size_t recards = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (recards < rows.size() && std::chrono::steady_clock::now() < until) {
    most = std::max(most, regen_threads());
    recards = 0;
    const auto pushes = host_.pushes();
    for (std::size_t i = before; i < pushes.size(); ++i) {
      recards += pushes[i].event == "recard";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(recards, rows.size());
  EXPECT_EQ(most, 1);
  EXPECT_EQ(server_.count("/v1/chat/completions") - requests_before, 4);
}

TEST_F(RenameJourneyTest, NoModelAnswering) {
  server_.stop();
  write_text(home() / "d" / "a.txt", "text");
  EXPECT_EQ(call("rename_analyze",
                 nlohmann::json::array({(home() / "d").string(), Json::object()}))["message"],
            "The local AI model isn't running \u2014 check the AI engine status at the top right, "
            "then Analyze again.");
}

TEST_F(RenameJourneyTest, TrashAsksFirstAndUsesTheDesktop) {
  write_text(home() / "t" / "a.txt", "text");
  const std::string path = (home() / "t" / "a.txt").string();
  EXPECT_EQ(call("rename_trash", nlohmann::json::array({path, "r1"})), (Json{{"ok", false}}));
  EXPECT_TRUE(host_.requests().empty());
  host_.confirm_answer = true;
  Json r = call("rename_trash", nlohmann::json::array({path, ""}));
  EXPECT_EQ(r["message"], "Moved to Trash: a.txt");
  EXPECT_EQ(host_.requests(), std::vector<std::string>{"trash " + path});
  EXPECT_EQ(host_.questions().back(),
            "Move to Trash?\nMove \u201ca.txt\u201d to the Trash?\n\nYou can restore it from the "
            "Trash later.");
  host_.desktop_error = "[Errno 5] no Trash: '" + path + "'";
  EXPECT_EQ(call("rename_trash", nlohmann::json::array({path, ""}))["message"],
            "\u201ca.txt\u201d could not be moved to Trash.");
}

// A run is planned in parts of recycle_after_files files (the model server is
// recycled between them); files that would share one name still get distinct
// names across the parts, and every one of them is renamed.
TEST_F(RenameJourneyTest, SharedNamesStayDistinctAcrossTheRunsParts) {
  session_->settings().update([](config::Settings& s) { s.recycle_after_files = 4; });
  const fs::path dir = home() / "same";
  for (int i = 0; i < 11; ++i) {
    write_text(dir / ("scan" + std::to_string(i) + ".txt"), "Garden invoice");
  }
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(done["ok"], 11) << done.dump();
  std::set<std::string> names;
  for (const auto& [old_name, row] : rows) {
    names.insert(row["proposed"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 11u);
  Json applied = call("rename_apply", nlohmann::json::array({rows_as_proposed(rows), "auto", ""}));
  EXPECT_EQ(applied["renamed"], 11) << applied.dump();
}

// Names the user swaps between two files, in place and into an output folder
// (here the folder they are in): both renames happen and one Undo gives both
// names back.
TEST_F(RenameJourneyTest, SwappedNamesRenameAndUndoAsOne) {
  const fs::path dir = home() / "swap";
  write_text(dir / "first.txt", "Shopping list: apples, bread, coffee beans.");
  write_text(dir / "second.txt", "Rent invoice for March, flat 4b.");
  auto [rows, done] = analyze(dir);
  ASSERT_EQ(rows.size(), 2u);
  const Json request = Json::array({{{"id", rows["first.txt"]["id"]}, {"name", "second.txt"}},
                                    {{"id", rows["second.txt"]["id"]}, {"name", "first.txt"}}});
  for (const std::string& destination : {std::string(), dir.string()}) {
    SCOPED_TRACE(destination.empty() ? "in place" : "into an output folder");
    Json result = call("rename_apply", nlohmann::json::array({request, "auto", destination}));
    EXPECT_EQ(result["renamed"], 2) << result.dump();
    EXPECT_TRUE(result["failed"].empty()) << result.dump();
    EXPECT_EQ(test_support::read_text(dir / "first.txt"), "Rent invoice for March, flat 4b.");
    EXPECT_EQ(test_support::read_text(dir / "second.txt"),
              "Shopping list: apples, bread, coffee beans.");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
        << "no file left aside";
    Json undo = call("rename_undo");
    EXPECT_EQ(undo["message"], "Reverted 2 renames.") << undo.dump();
    EXPECT_EQ(test_support::read_text(dir / "first.txt"),
              "Shopping list: apples, bread, coffee beans.");
    EXPECT_EQ(test_support::read_text(dir / "second.txt"), "Rent invoice for March, flat 4b.");
  }
}

// Rename rules that word two files' names alike: the plan makes the
// finished names unique, so the cards already carry distinct names, the
// Rename renames both, and the search index keeps the model's own names.
TEST_F(RenameJourneyTest, NamesTheRulesWordAlikeComeUnique) {
  const fs::path dir = home() / "clients";
  write_text(dir / "a.txt", "Acme garden invoice");
  write_text(dir / "b.txt", "Globex garden invoice");
  auto [plain, plain_done] = analyze(dir);
  ASSERT_EQ(plain_done["ok"], 2) << plain_done.dump();
  const std::string model_a = plain["a.txt"]["stem"];
  const std::string model_b = plain["b.txt"]["stem"];
  // The rules replace the word the two names differ by.
  const std::regex client("acme|globex", std::regex::icase);
  const std::string finished = std::regex_replace(model_a, client, "Client");
  ASSERT_NE(finished, model_a);
  ASSERT_EQ(std::regex_replace(model_b, client, "Client"), finished);
  session_->settings().update([](config::Settings& s) {
    s.name_rules = nlohmann::json::array(
        {{{"contains", "acme"}, {"action", "replace"}, {"value", "Client"}},
         {{"contains", "globex"}, {"action", "replace"}, {"value", "Client"}}});
  });

  auto [rows, done] = analyze(dir);
  ASSERT_EQ(done["ok"], 2) << done.dump();
  EXPECT_EQ(rows["a.txt"]["proposed"], finished + ".txt");
  EXPECT_EQ(rows["b.txt"]["proposed"], finished + "-2.txt");
  EXPECT_EQ(rows["b.txt"]["stem"], finished + "-2");
  for (const auto& [old_name, row] : rows) {
    EXPECT_EQ(row["ruled"].size(), 1u) << row.dump();
  }
  std::map<std::string, std::string> indexed; // file name → proposed
  for (const auto& item : session_->history()->indexed_under(dir.string())) {
    indexed[fs::path(item.path).filename().string()] = item.proposed;
  }
  EXPECT_EQ(indexed, (std::map<std::string, std::string>{{"a.txt", model_a}, {"b.txt", model_b}}));

  Json applied = call("rename_apply", nlohmann::json::array({rows_as_proposed(rows), "auto", ""}));
  EXPECT_EQ(applied["renamed"], 2) << applied.dump();
  EXPECT_EQ(test_support::read_text(dir / (finished + ".txt")), "Acme garden invoice");
  EXPECT_EQ(test_support::read_text(dir / (finished + "-2.txt")), "Globex garden invoice");
}

} // namespace
} // namespace quillet::shell
