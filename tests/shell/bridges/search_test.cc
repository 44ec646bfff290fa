// The Search page bridge: folder hints, saved searches, the search worker in
// its three modes against the test model server, stopping, and the file
// actions through a recording host.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/app_session.h"
#include "shell/bridges/app_api.h"
#include "shell/bridges/search_api.h"
#include "shell/services/thumbnails.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Shared ending of the three hints for a folder that still has unread files. FolderHints appends
// it after a dash; the "ready" and "empty" hints end without it.
const char* const HINT_TAIL = "the AI looks inside each one, so the first search takes a little "
                              "longer. After that, searches here are much faster.";

// Covers the excerpt shown under a result. Runs of spaces and newlines become one space and the
// ends are trimmed, so "  a   quiet\n\nnote " gives "a quiet note". An excerpt holds at most 110
// characters, and an ellipsis marks just a side where text was cut.
TEST(SearchText, Snippet) {
  // In this text "invoice" starts at index 201 and "acme" at 214. The expected window opens 36
  // characters before the term: at 165 for "invoice", which leaves 35 x, the 19 characters in the
  // middle and 56 y, 110 in all. For "acme" it opens at 178, which leaves 22 x and 69 y.
  const std::string long_text =
      std::string(200, 'x') + " invoice from acme " + std::string(200, 'y');
  struct Case {
    const char* name;
    std::string content;
    std::string query;
    std::string expected;
  };
  // Query terms are tried in the order typed. "zebra acme" centres on "acme" because "zebra" does
  // not occur. A text that fits the limit comes back whole, wherever the term stands in it.
  const Case cases[] = {
      {"short text, no term found", "  a   quiet\n\nnote ", "zebra", "a quiet note"},
      {"term near the start is not cut", "the ACME invoice", "invoice", "the ACME invoice"},
      {"term deep in the text", long_text, "invoice",
       "\u2026" + std::string(35, 'x') + " invoice from acme " + std::string(56, 'y') + "\u2026"},
      {"first query term that occurs wins", long_text, "zebra acme",
       "\u2026" + std::string(22, 'x') + " invoice from acme " + std::string(69, 'y') + "\u2026"},
      {"case folded", "Stra\u00dfe und MEHR", "STRASSE", "Stra\u00dfe und MEHR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_snippet(c.content, c.query), c.expected);
  }
  // 110 characters from the start, then an ellipsis.
  const std::string plain(300, 'z');
  EXPECT_EQ(search_snippet(plain, "nothing"), std::string(110, 'z') + "\u2026");
}

// The facet is read from the attribute list at the end of an image's content: the part after the
// bar, or the whole content when there is no bar. "no people" and "no_people" give the same value
// and case is ignored. Other image text, empty content and rows of another kind give an empty
// string.
TEST(SearchText, PeopleFacetAndScore) {
  struct Case {
    const char* name;
    const char* kind;
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      {"no people after the fields", "image", "beach sunset | no people, outdoor, sand",
       "no_people"},
      {"people after the fields", "image", "family dinner | People, indoor, table", "people"},
      {"underscore form", "image", "x | no_people, indoor", "no_people"},
      {"no attribute line, other words", "image", "a dog on a beach", ""},
      {"whole content is the line", "image", "  people, outdoor", "people"},
      {"text rows never have one", "text", "x | no people", ""},
      {"empty content", "image", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(people_facet(c.kind, c.content), c.expected);
  }
  // A score is a fraction turned into a whole percentage and held within 0 to 100, so a negative
  // similarity shows as 0 and 1.7 as 100.
  EXPECT_EQ(score_percent(0.874), 87);
  EXPECT_EQ(score_percent(-0.2), 0);
  EXPECT_EQ(score_percent(1.7), 100);
  // This pair pins the rounding rule. 12.5 goes down to 12, where rounding halves up would give
  // 13, and 13.5 goes up to 14, where cutting off the fraction would give 13.
  EXPECT_EQ(score_percent(0.125), 12) << "halves go to even";
  EXPECT_EQ(score_percent(0.135), 14);
}

// Fixture for the tests of this page. No bridge exists until a test calls build(), because each
// test picks its own endpoints; call(), indexed() and the other uses of api_ need that first.
// Searches run in the background, so a test starts one with call() and then collects its pushes
// with wait_for_end().
class SearchTest : public test_support::HomeTest {
protected:
  // Just the path is set here. The folder appears on disk once a test writes a file into it or
  // creates it, so a test that needs it empty but present must create it.
  void SetUp() override { folder_ = home() / "docs"; }

  // A bridge over settings whose model endpoints are `base` (or nothing
  // listening) and whose fallback is `fallback` (or nothing listening).
  void build(const std::string& base = {}, const std::string& fallback = {},
             bool use_embeddings = false) {
    config::Settings s;
    // One address with nothing listening stands in for whichever endpoint the caller left out.
    // build() with no arguments therefore gives a bridge with no model server at all.
    const std::string nowhere = test_support::unused_base_url();
    s.base_url = base.empty() ? nowhere : base;
    s.fallback_base_url = fallback.empty() ? nowhere : fallback;
    s.use_embeddings = use_embeddings;
    s.request_timeout = 20;
    // Without retries, a dead or failing endpoint is given up after one attempt, which keeps the
    // failure tests short and their request counts predictable.
    s.max_retries = 0;
    AppApi::Options options;
    options.settings = std::make_shared<config::SettingsStore>(s);
    options.host = &host_;
    api_ = test_support::make_app_api(home(), options);
  }

  // Adds the page's prefix, so call("stop_search") runs "search_stop_search". The arguments are
  // one JSON array in the order the operation takes them; a braced list such as {folder, query}
  // becomes that array.
  Json call(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    return api_->call("search_" + op, args);
  }

  // Indexes `name` in the folder (creating the file) with this content.
  std::string indexed(const std::string& name, const std::string& content,
                      const std::string& kind = "text", const std::string& proposed = {}) {
    const fs::path path = folder_ / name;
    // An existing file keeps its bytes and just gets its index row.
    if (!fs::exists(path)) {
      write_text(path, content);
    }
    api_->history()->index_file(path.string(), kind, content, "generic", proposed);
    return path.string();
  }

  // The pushes of the search page from the `from`-th on, once a search ended.
  std::vector<test_support::RecordingHost::Pushed> wait_for_end(std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // Works on a copy taken in each round, so the search thread can go on pushing while this one
      // is scanned and the iterators below stay valid.
      auto pushes = host_.pushes();
      for (std::size_t i = from; i < pushes.size(); ++i) {
        if (pushes[i].event == "results" || pushes[i].event == "error") {
          return {pushes.begin() + static_cast<std::ptrdiff_t>(from), pushes.end()};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A timeout records a failure and returns an empty list instead of aborting. Callers then read
    // the ending event with .at(0), which throws on an empty list rather than reading past its
    // end.
    ADD_FAILURE() << "the search did not end";
    return {};
  }

  // Keeps the payloads of one kind of event in the order they arrived. The page check covers every
  // push it is given, also those of other kinds, so a push sent to the wrong page fails any test
  // that calls this.
  static std::vector<Json> events(const std::vector<test_support::RecordingHost::Pushed>& pushes,
                                  const std::string& event) {
    std::vector<Json> out;
    for (const auto& p : pushes) {
      EXPECT_EQ(p.page, "search");
      if (p.event == event) {
        out.push_back(p.payload);
      }
    }
    return out;
  }

  // Joins the rows of all match events into one list of names. Both the order of the events and
  // the order inside each are kept, so tests can check ranking across batches.
  static std::vector<std::string> matched_names(const std::vector<Json>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) {
      EXPECT_FALSE(m["results"].empty()) << "a match event never carries an empty list";
      for (const auto& row : m["results"]) {
        out.push_back(row["name"]);
      }
    }
    return out;
  }

  fs::path folder_;
  // Declared before api_ so that it is destroyed after it: the bridge holds a plain pointer to
  // this host and pushes to it from the search thread.
  test_support::RecordingHost host_;
  std::unique_ptr<AppApi> api_;
};
// A search on its own thread, streaming to the page while the caller waits;
// these run under ThreadSanitizer too.
class SearchConcurrencyTest : public SearchTest {};

// Each folder below puts the hint in a different state. A file counts as read once it has an index
// row, so rows added directly to the history are enough to move a folder from "new" towards
// "ready".
TEST_F(SearchTest, FolderHints) {
  build();
  fs::create_directories(home() / "empty");
  write_text(home() / "three" / "a.pdf", "x");
  write_text(home() / "three" / "b.txt", "x");
  write_text(home() / "three" / "c.png", "x");
  // Neither this hidden file nor the .exe below counts. The folder "three" has a.pdf, b.txt and
  // c.png as its total of 3, and b.txt is indexed, so 2 are new and 1 is read.
  write_text(home() / "three" / ".hidden.txt", "x");
  write_text(home() / "three" / "skip.exe", "x");
  write_text(home() / "one" / "a.txt", "x");
  write_text(home() / "two" / "a.txt", "x");
  write_text(home() / "two" / "b.txt", "x");
  write_text(home() / "read" / "a.txt", "x");
  api_->history()->index_file((home() / "three" / "b.txt").string(), "text", "x");
  api_->history()->index_file((home() / "read" / "a.txt").string(), "text", "x");

  struct Case {
    const char* name;
    std::string folder;
    std::string state;
    int total, fresh;
    std::string text;
  };
  // A missing folder gets the same answer as one with nothing readable, not an error. The wording
  // for new files depends on the counts: "1 new file" in the singular, "2 new files" in the
  // plural, and "Partly read" as soon as one file is done.
  const Case cases[] = {
      {"no folder", "", "none", 0, 0, ""},
      {"no readable files", (home() / "empty").string(), "empty", 0, 0,
       "No files here the AI can read yet."},
      {"missing folder", (home() / "gone").string(), "empty", 0, 0,
       "No files here the AI can read yet."},
      {"all read", (home() / "read").string(), "ready", 1, 0,
       "Ready \u2014 the AI has already read this folder, so searches here are much faster."},
      {"partly read", (home() / "three").string(), "new", 3, 2,
       std::string("Partly read \u2014 1 of 3 files done. First search reads the other 2 \u2014 ") +
           HINT_TAIL},
      {"one new file", (home() / "one").string(), "new", 1, 1,
       std::string("First search reads 1 new file here \u2014 ") + HINT_TAIL},
      {"several new files", (home() / "two").string(), "new", 2, 2,
       std::string("First search reads 2 new files here \u2014 ") + HINT_TAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json hint = call("folder_hint", {c.folder});
    EXPECT_EQ(hint["state"], c.state);
    EXPECT_EQ(hint["text"], c.text);
    EXPECT_EQ(hint["total"], c.total);
    EXPECT_EQ(hint["new"], c.fresh);
    // The "read" count is sent just in the "new" state, where the page needs it for progress; for
    // "three" it is 3 - 2 = 1.
    EXPECT_EQ(hint.contains("read"), c.state == "new");
    if (c.state == "new") {
      EXPECT_EQ(hint["read"], c.total - c.fresh);
    }
  }
}

// The docs folder is indexed before photos, and that order matters: the folder list puts the most
// recently read first, so photos is expected at the top.
TEST_F(SearchTest, BootstrapChipsAndForget) {
  build();
  indexed("a.txt", "alpha");
  write_text(home() / "photos" / "p.jpg", "x");
  api_->history()->index_file((home() / "photos" / "p.jpg").string(), "image", "x");
  // The remembered last folder is what bootstrap opens with. Its one file is already indexed, so
  // the hint that comes along is "ready".
  api_->settings()->update([&](config::Settings& s) { s.last_folder = folder_.string(); });

  Json b = call("bootstrap");
  // Collected by iterating, to check the order of the keys as well as their names. The payload
  // keeps the order in which keys were added; an object sorted by key would start with "appName".
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "hint", "folders", "saved", "appName"}));
  EXPECT_EQ(b["folder"], folder_.string());
  EXPECT_EQ(b["hint"]["state"], "ready");
  EXPECT_EQ(b["appName"], "Quillet");
  ASSERT_EQ(b["folders"].size(), 2u);
  EXPECT_EQ(b["folders"][0], (Json{{"path", (home() / "photos").string()}, {"name", "photos"}}))
      << "most recently read first";

  // Forgetting a folder answers with the list that remains, so the page can redraw its chips
  // without a second call; the next check confirms that asking for the list separately gives the
  // same.
  Json after = call("forget_folder", {(home() / "photos").string()});
  EXPECT_EQ(after["ok"], true);
  EXPECT_EQ(after["folders"], (Json::array({{{"path", folder_.string()}, {"name", "docs"}}})));
  EXPECT_EQ(call("indexed_folders"), after["folders"]);

  // The chooser starts at home when no folder is given; cancelled is "".
  EXPECT_EQ(call("choose_folder"), "");
  // The recording host replies to a folder request with this value. Left unset, it counts as a
  // cancelled chooser, which the move_to test relies on too.
  host_.folder_answer = "/picked";
  EXPECT_EQ(call("choose_folder", {"/start"}), "/picked");
}

TEST_F(SearchTest, SavedSearches) {
  build();
  // The folder has to exist, because a saved search whose folder is missing is left out of the
  // list.
  fs::create_directories(folder_);
  // Each of these calls leaves one part blank, and spaces alone count as blank. None of them
  // stores anything, as the totals further down show.
  EXPECT_EQ(call("save_search", {"  ", folder_.string(), "q"})["message"],
            "Name this search first.");
  EXPECT_EQ(call("save_search", {"n", "", "q"})["message"], "Run a search before saving it.");
  EXPECT_EQ(call("save_search", {"n", folder_.string(), "  "})["message"],
            "Run a search before saving it.");

  call("save_search", {"taxes", folder_.string(), "tax forms"});
  call("save_search", {"Receipts", folder_.string(), "receipts"});
  // Stored entries that cannot be shown stay stored but are not listed.
  api_->settings()->update([&](config::Settings& s) {
    s.saved_searches.push_back("not a map");
    s.saved_searches.push_back({{"name", "gone"}, {"folder", "/no/such"}, {"query", "q"}});
    s.saved_searches.push_back({{"name", ""}, {"folder", folder_.string()}, {"query", "q"}});
  });
  // Names are trimmed and compared without regard to case, so " Taxes " replaces "taxes" instead
  // of adding a third search. The new spelling and the trimmed query are kept, and the store stays
  // at 5 entries.
  Json r = call("save_search", {" Taxes ", folder_.string(), " 2025 taxes "});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "Saved search \u201cTaxes\u201d.");
  ASSERT_EQ(r["saved"].size(), 2u);
  EXPECT_EQ(r["saved"][0],
            (Json{{"name", "Taxes"}, {"folder", folder_.string()}, {"query", "2025 taxes"}}));
  EXPECT_EQ(r["saved"][1]["name"], "Receipts");
  EXPECT_EQ(call("saved_searches"), r["saved"]);
  // Reads the settings from disk again, which shows both that the save was written and that the
  // entries hidden from the list survived it.
  EXPECT_EQ(config::Settings::load().saved_searches.size(), 5u) << "written to config.json";

  // Deleting matches names by the same rule as saving. One listed search goes, so the list drops
  // to 1 and the stored entries to 4, with the three unlisted ones untouched.
  Json d = call("delete_search", {" RECEIPTS "});
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["saved"].size(), 1u);
  EXPECT_EQ(config::Settings::load().saved_searches.size(), 4u);
}

// The refused calls and the stop with nothing running must push nothing: the wait below starts
// from the first push of the test and expects exactly one.
TEST_F(SearchTest, SearchArgumentsAreChecked) {
  build();
  EXPECT_EQ(call("search", {"", "q"}),
            Json::parse(R"({"ok":false,"message":"Choose a folder to search first."})"));
  EXPECT_EQ(call("search", {"/x", "   "}),
            Json::parse(R"({"ok":false,"message":"Type what you're looking for first."})"));
  // Stopping with no search running is not an error, and it leaves nothing behind: the next search
  // still runs to its own end instead of being reported as stopped.
  EXPECT_EQ(call("stop_search"), Json::parse(R"({"ok":true})"));

  fs::create_directories(folder_);
  // A folder with just an unsupported file ends before any mode is chosen, so the mode is empty,
  // no progress is pushed, and the payload has neither a count nor a hint.
  write_text(folder_ / "program.exe", "x");
  EXPECT_EQ(call("search", {folder_.string(), "anything"})["ok"], true);
  auto pushes = wait_for_end();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(
      pushes[0].payload,
      Json::parse(R"({"results":[],"mode":"","message":"No supported files in that folder."})"));
}

TEST_F(SearchConcurrencyTest, KeywordModeWithoutAModelServer) {
  build();
  const std::string invoice =
      indexed("acme.txt", "Invoice from ACME hardware for screws and bolts");
  indexed("poem.md", "roses are red");
  // The query word "hardware" stands neither in this file's name nor in its content, only in the
  // proposed name stored with the row. Finding it shows that keyword search looks there too.
  const std::string photo = indexed("beach.jpg", "sunset beach | no people, outdoor, sand", "image",
                                    "hardware-store-sign");
  write_text(folder_ / "unread.txt", "hardware receipt never read"); // new, must stay unread
  // Compared after the search to show that unread.txt got no index row.
  const auto before = api_->history()->index_count();

  ASSERT_EQ(call("search", {folder_.string(), "hardware"})["ok"], true);
  const auto pushes = wait_for_end();
  EXPECT_EQ(api_->history()->index_count(), before) << "without a model nothing is read";
  EXPECT_TRUE(events(pushes, "progress").empty());
  const auto matches = events(pushes, "match");
  auto names = matched_names(matches);
  // Sorted because this test is about which files match, not about their rank.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"acme.txt", "beach.jpg"}));

  // The page receives rows with exactly these keys in this order. There is no "score" here; that
  // key comes with embedding results.
  const Json& first = matches.at(0)["results"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "where", "kind", "icon", "snippet",
                                            "reason", "size", "mtime", "people"}));
  // Every row has to be one of the two expected files; the branches below tell them apart by path.
  // The mtime limit checks for a real time in seconds since the epoch and rules out zero or a
  // small relative number.
  for (const auto& row : matches.at(0)["results"]) {
    EXPECT_EQ(row["reason"], "Name or text contains your words");
    EXPECT_EQ(row["where"], folder_.string());
    EXPECT_GT(row["size"].get<std::int64_t>(), 0);
    EXPECT_GT(row["mtime"].get<double>(), 1.6e9);
    if (row["path"] == photo) {
      EXPECT_EQ(row["people"], "no_people");
      EXPECT_EQ(row["kind"], "image");
    } else {
      EXPECT_EQ(row["path"], invoice);
      EXPECT_EQ(row["people"], "");
      // The content is shorter than the 110-character limit of a snippet, so it appears whole.
      EXPECT_EQ(row["snippet"], "Invoice from ACME hardware for screws and bolts");
      EXPECT_EQ(row["icon"], "\U0001F4C4");
    }
  }
  // The ending event sums up a search whose rows were already sent as match events: it has their
  // count, not the rows again. The hint stays "new" because unread.txt has still not been read by
  // the model.
  const Json end = events(pushes, "results").at(0);
  EXPECT_EQ(end["streamed"], true);
  EXPECT_EQ(end["count"], 2);
  EXPECT_EQ(end["message"], "");
  EXPECT_EQ(end["mode"], "keyword (no model server)");
  EXPECT_EQ(end["hint"]["state"], "new");
  EXPECT_EQ(end["folders"][0]["path"], folder_.string());

  // Marks where the second search begins, so that the wait skips the "results" event of the first.
  const auto n = host_.pushes().size();
  call("search", {folder_.string(), "zeppelin"});
  const Json none = events(wait_for_end(n), "results").at(0);
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["message"], "No matching files in that folder.");
}

// Without a model, the words of a file the model never read are still
// found when that file can be read here; "no match" is said only over the
// files that were read, and the ones that could not be are counted.
TEST_F(SearchTest, KeywordModeReadsWhatTheModelNeverReadBeforeSayingNoMatch) {
  // The folder holds one indexed file and seven the model has not read. Five of those can be read
  // here: the text file, the .docx, the mail, the PDF with text, and the empty file, which counts
  // as read though it has no words. The scan and the photo cannot, which gives the 2 in most cases
  // below.
  build();
  indexed("garden.txt", "plans for the garden shed");
  write_text(folder_ / "notes.txt", "the boiler was serviced in may");
  test_support::make_zip(
      folder_ / "letter.docx",
      {{"word/document.xml",
        test_support::docx_document({"Dear tenant,", "The boiler inspection is due"})}});
  write_text(folder_ / "mail.eml", "From: agency\nSubject: Boiler\n\nSee you on Monday.\n");
  test_support::make_pdf(folder_ / "report.pdf", "Annual boiler safety report for the building");
  test_support::make_pdf(folder_ / "scan.pdf", ""); // a page without text: only the model reads it
  test_support::make_jpeg(folder_ / "photo.jpg", 64, 48);
  write_text(folder_ / "empty.txt", "");
  const fs::path texts = home() / "texts";
  write_text(texts / "a.txt", "a list of chores");
  const auto before = api_->history()->index_count();

  struct Case {
    const char* name;
    fs::path folder;
    std::string query;
    std::vector<std::string> names; // in the order shown
    bool reads_here;
    int unread;
    std::string message;
  };
  // Used when nothing matched but some files stayed unread, so the user is not told that the
  // folder has no match when part of it was not looked into.
  const std::string could_not_read =
      "No matching files among those read \u2014 2 files in that folder could not be read "
      "without the model server.";
  // In the first case the index has an answer, so no file is opened and all 7 count as unread. For
  // "INSPECTION boiler", letter.docx has both words and comes first; the other three have one word
  // each and follow in name order. photo.jpg matches by name alone and still counts among the 2
  // unread.
  const Case cases[] = {
      {"the index answers first: nothing more is read",
       folder_,
       "garden",
       {"garden.txt"},
       false,
       7,
       ""},
      {"words only in files the model never read",
       folder_,
       "boiler",
       {"letter.docx", "mail.eml", "notes.txt", "report.pdf"},
       true,
       2,
       ""},
      {"more terms rank first, case folded",
       folder_,
       "INSPECTION boiler",
       {"letter.docx", "mail.eml", "notes.txt", "report.pdf"},
       true,
       2,
       ""},
      {"the name of a file that cannot be read matches",
       folder_,
       "photo",
       {"photo.jpg"},
       true,
       2,
       ""},
      {"no match, some files unread", folder_, "zeppelin", {}, true, 2, could_not_read},
      {"no match, every file read",
       texts,
       "zeppelin",
       {},
       true,
       0,
       "No matching files in that folder."},
  };
  // The cases share one bridge and can run in any order, because reading a file here adds nothing
  // to the index: each search starts from the same single row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = host_.pushes().size();
    ASSERT_EQ(call("search", {c.folder.string(), c.query})["ok"], true);
    const auto pushes = wait_for_end(n);
    const auto matches = events(pushes, "match");
    EXPECT_EQ(matched_names(matches), c.names);
    for (const auto& m : matches) {
      for (const auto& row : m["results"]) {
        EXPECT_EQ(row["reason"], "Name or text contains your words");
      }
    }
    // Progress is pushed just when files are opened here, so an answer from the index alone comes
    // without any.
    EXPECT_EQ(!events(pushes, "progress").empty(), c.reads_here);
    const Json end = events(pushes, "results").at(0);
    EXPECT_EQ(end["count"], c.names.size());
    EXPECT_EQ(end["unread"], c.unread);
    EXPECT_EQ(end["message"], c.message);
    EXPECT_EQ(end["mode"], "keyword (no model server)");
  }
  EXPECT_EQ(api_->history()->index_count(), before) << "reading here never fills the index";
}

// Searches that ask the model: the search thread, its reading tasks and the
// model server all at work at once. These run under ThreadSanitizer too.
class ModelSearchConcurrencyTest : public SearchTest {
protected:
  // The server is running before the test body starts, so its base URL is ready to be passed to
  // build().
  void SetUp() override {
    SearchTest::SetUp();
    server_.start();
  }
  test_support::ModelServer server_;
};

TEST_F(ModelSearchConcurrencyTest, JudgeModeReadsNewFilesThenStreamsBatches) {
  build(server_.base_url());
  // 31 indexed files make two batches of the model's judgement.
  for (int i = 0; i < 31; ++i) {
    indexed("file" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt",
            "ordinary note number " + std::to_string(i));
  }
  write_text(folder_ / "new1.txt", "a fresh invoice 2026-01-05");
  write_text(folder_ / "new2.txt", "another new letter");
  // The first batch (30 files) yields its 2nd and 1st files, the second (3 files) its 3rd and
  // 1st, repeated numbers and numbers out of range ignored.
  server_.add_rule({.contains = {"semantic file search", "1. file00"}, .reply = "2, 1, 2, 99"});
  server_.add_rule({.contains = {"semantic file search"}, .reply = "3, 1"});

  // The indexed files contain "note" but not "notes", so they are not found by the word itself and
  // it is the judge's choice that brings them in.
  ASSERT_EQ(call("search", {folder_.string(), "notes"})["ok"], true);
  const auto pushes = wait_for_end();
  EXPECT_TRUE(events(pushes, "error").empty());
  std::vector<std::string> progress;
  for (const auto& p : events(pushes, "progress")) {
    progress.push_back(p["text"]);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"Reading 1/2 new files in this folder\u2026",
                                                "Reading 2/2 new files in this folder\u2026",
                                                "Finding matches\u2026"}));
  EXPECT_EQ(events(pushes, "progress")[1]["done"], 2);
  EXPECT_EQ(events(pushes, "progress")[1]["total"], 2);
  EXPECT_EQ(api_->history()->index_count(), 33) << "the new files were read into the index";

  const auto matches = events(pushes, "match");
  // Inside an event the judge's own order is kept, so the reply "2, 1" puts file01 ahead of
  // file00.
  ASSERT_EQ(matches.size(), 2u) << "one event per batch with matches";
  const auto names = matched_names(matches);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "file01.txt");
  EXPECT_EQ(names[1], "file00.txt");
  EXPECT_EQ(matches[0]["results"][0]["reason"], "The AI judged this relevant");
  EXPECT_FALSE(matches[0]["results"][0].contains("score"));

  const Json end = events(pushes, "results").at(0);
  EXPECT_EQ(end["count"], 4);
  EXPECT_EQ(end["mode"], "AI judge");
  EXPECT_EQ(end["hint"]["state"], "ready") << "the hint counts the files just read";

  // A second search reads nothing new.
  const int chats = server_.count("/v1/chat/completions");
  const auto n = host_.pushes().size();
  call("search", {folder_.string(), "notes"});
  const auto again = wait_for_end(n);
  EXPECT_EQ(events(again, "progress").size(), 1u);
  EXPECT_EQ(server_.count("/v1/chat/completions"), chats + 2);
}

// The files that hold every word of the query are found even when the judge
// picks none of them, and say why.
TEST_F(ModelSearchConcurrencyTest, FilesHoldingEveryWordAreFoundWhateverTheJudgeSays) {
  build(server_.base_url());
  // 99 files with the word and one without it are spread over several batches, so the word match
  // has to work in each of them and not just in the first.
  for (int i = 0; i < 99; ++i) {
    indexed("bill" + std::to_string(100 + i) + ".txt",
            "Deutsche Telekom phone bill, month " + std::to_string(i));
  }
  indexed("letter.txt", "a letter from the phone company");
  // The judge rejects every file, so any row that arrives was found by its words alone.
  server_.add_rule({.contains = {"semantic file search"}, .reply = "none"});
  call("search", {folder_.string(), "telekom"});
  const auto pushes = wait_for_end();
  EXPECT_TRUE(events(pushes, "error").empty());
  const auto matches = events(pushes, "match");
  ASSERT_FALSE(matches.empty());
  std::size_t found = 0;
  for (const auto& m : matches) {
    for (const auto& row : m["results"]) {
      EXPECT_EQ(row["reason"], "contains \u201ctelekom\u201d") << row["name"];
      EXPECT_NE(row["name"], "letter.txt");
      ++found;
    }
  }
  EXPECT_EQ(found, 99u);
  EXPECT_EQ(events(pushes, "results").at(0)["count"], 99);
  // The reason splits the query at spaces, ignores the doubled one and keeps the case as typed.
  // Several words are joined by commas with "and" before the last; a single word, as in the rows
  // above, stands alone.
  EXPECT_EQ(contains_reason("gas  March bill"),
            "contains \u201cgas\u201d, \u201cMarch\u201d and \u201cbill\u201d");
}

TEST_F(ModelSearchConcurrencyTest, FallbackEndpointServesWhenThePrimaryIsDown) {
  // The primary address has nothing listening, so both the judging and the mode reported at the
  // end have to come through the fallback.
  build({}, server_.base_url());
  indexed("a.txt", "quarterly report");
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1"});
  call("search", {folder_.string(), "report"});
  const Json end = events(wait_for_end(), "results").at(0);
  EXPECT_EQ(end["mode"], "AI judge");
  EXPECT_EQ(end["count"], 1);
}

TEST_F(ModelSearchConcurrencyTest, EmbeddingModeRanksWithScores) {
  // Both endpoints point at the test server. Embeddings are asked of the fallback one: with that
  // address dead, a later test sees the search turn to the judge although the primary is up.
  build(server_.base_url(), server_.base_url(), true);
  indexed("boat.txt", "sailing boat harbor regatta", "text", "sailing-boat-harbor");
  indexed("tax.txt", "income tax return form", "text", "income-tax-return");
  ASSERT_EQ(call("search", {folder_.string(), "sailing boat harbor regatta"})["ok"], true);
  const auto pushes = wait_for_end();
  EXPECT_TRUE(events(pushes, "error").empty());
  const auto progress = events(pushes, "progress");
  ASSERT_EQ(progress.size(), 1u);
  // Both files are indexed but have no embedding yet. They are embedded together, which gives one
  // progress event that already says 2/2, and nothing has to be read first.
  EXPECT_EQ(progress[0]["text"], "Embedding 2/2 new files in this folder\u2026");
  const auto matches = events(pushes, "match");
  ASSERT_EQ(matches.size(), 1u);
  const Json& top = matches[0]["results"][0];
  EXPECT_EQ(top["name"], "boat.txt");
  EXPECT_EQ(top["reason"], "Close semantic match");
  // The score is a whole percentage. The query repeats the file's text word for word, so it has to
  // land near the top of the range.
  EXPECT_GE(top["score"].get<int>(), 80);
  EXPECT_LE(top["score"].get<int>(), 100);
  const Json end = events(pushes, "results").at(0);
  EXPECT_EQ(end["mode"], "embeddings \u00b7 qwen3-embedding:0.6b");
  EXPECT_EQ(server_.count("/v1/chat/completions"), 0) << "no model judging";
  EXPECT_TRUE(fs::exists(config::app_dir() / "embeddings.db"));
}

TEST_F(ModelSearchConcurrencyTest, EmbeddingModeReadsNewFilesFirstAndLeavesGoneOnesOut) {
  build(server_.base_url(), server_.base_url(), true);
  indexed("tax.txt", "income tax return form", "text", "income-tax-return");
  // Leaves an index row whose file is gone. Its text equals the query, so it would rank at the top
  // if rows of missing files were not dropped.
  fs::remove(indexed("gone.txt", "sailing boat harbor regatta", "text", "sailing-boat"));
  write_text(folder_ / "boat.txt", "sailing boat harbor regatta");
  ASSERT_EQ(call("search", {folder_.string(), "sailing boat harbor regatta"})["ok"], true);
  const auto pushes = wait_for_end();
  EXPECT_TRUE(events(pushes, "error").empty());
  std::vector<std::string> progress;
  for (const auto& p : events(pushes, "progress")) {
    progress.push_back(p["text"]);
  }
  ASSERT_FALSE(progress.empty());
  // Searched for instead of compared with the whole list, because embedding adds progress lines of
  // its own to those for reading.
  EXPECT_NE(
      std::find(progress.begin(), progress.end(), "Reading 1/1 new file in this folder\u2026"),
      progress.end());
  const auto names = matched_names(events(pushes, "match"));
  ASSERT_FALSE(names.empty()) << "the file read first is ranked";
  EXPECT_EQ(names[0], "boat.txt");
  EXPECT_EQ(std::count(names.begin(), names.end(), "gone.txt"), 0);
  // The row of the deleted file does not hold the folder back: once boat.txt is read, every file
  // still on disk has been read.
  EXPECT_EQ(events(pushes, "results").at(0)["hint"]["state"], "ready");
}

TEST_F(ModelSearchConcurrencyTest, RowsKeptBetweenSearchesFollowEveryChangeToTheIndex) {
  build(server_.base_url(), server_.base_url(), true);
  indexed("tax.txt", "income tax return form", "text", "income-tax-return");
  // Runs the same query each time and waits from a fresh mark, so the three results differ only
  // through what was added to the index in between.
  auto search = [&] {
    const auto n = host_.pushes().size();
    EXPECT_EQ(call("search", {folder_.string(), "sailing boat harbor regatta"})["ok"], true);
    return matched_names(events(wait_for_end(n), "match"));
  };
  // This first search matters for more than its result: it loads the rows that are kept for later
  // searches. Without it, the second would start from the database anyway and prove nothing about
  // noticing changes.
  const auto first = search();
  EXPECT_EQ(std::count(first.begin(), first.end(), "boat.txt"), 0);
  // A row written through this session's own index…
  indexed("boat.txt", "sailing boat harbor regatta", "text", "sailing-boat");
  const auto second = search();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0], "boat.txt");
  // …and one written by another connection, as another process would.
  write_text(folder_ / "yacht.txt", "sailing boat harbor regatta yacht");
  // A separate, temporary connection to the same database file. The session's own history object
  // does not see this write, so the change has to be noticed from the database itself. The
  // connection is closed at the end of the statement, before the next search.
  journal::History(config::history_db_path())
      .index_file((folder_ / "yacht.txt").string(), "text", "sailing boat harbor regatta yacht",
                  "generic", "sailing-yacht");
  const auto third = search();
  EXPECT_EQ(std::count(third.begin(), third.end(), "yacht.txt"), 1);
}

TEST_F(ModelSearchConcurrencyTest, EmbeddingsOptedInButUnavailableFallBackToTheJudge) {
  // Embeddings are switched on, but the endpoint that serves them has nothing listening. The
  // search still ends with results, in the judge mode of the primary server.
  build(server_.base_url(), test_support::unused_base_url(), true);
  indexed("a.txt", "quarterly report");
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1"});
  call("search", {folder_.string(), "report"});
  EXPECT_EQ(events(wait_for_end(), "results").at(0)["mode"], "AI judge");
}

TEST_F(ModelSearchConcurrencyTest, BackendFailureIsOneErrorEvent) {
  build(server_.base_url());
  // Its text lacks the query's word: only the judge could find it.
  indexed("a.txt", "quarterly figures");
  server_.add_rule({.contains = {"semantic file search"}, .status = 500});
  call("search", {folder_.string(), "report"});
  const auto pushes = wait_for_end();
  const auto errors = events(pushes, "error");
  ASSERT_EQ(errors.size(), 1u);
  // The message has to name the status the server answered with. An error takes the place of the
  // "results" event, so a search does not end with both.
  EXPECT_NE(errors[0]["message"].get<std::string>().find("500"), std::string::npos);
  EXPECT_TRUE(events(pushes, "results").empty());
}

TEST_F(ModelSearchConcurrencyTest, StopWhileReadingAndWhileJudging) {
  build(server_.base_url());
  for (int i = 0; i < 4; ++i) {
    write_text(folder_ / ("new" + std::to_string(i) + ".txt"), "text " + std::to_string(i));
  }
  // Reading is slow: a stop lands while the first file is with the model.
  server_.add_rule(
      {.contains = {"File content"}, .reply = "slow | reply", .delay_seconds = 0.6, .times = 1});
  ASSERT_EQ(call("search", {folder_.string(), "text"})["ok"], true);
  EXPECT_EQ(call("search", {folder_.string(), "text"}),
            Json::parse(R"({"ok":false,"message":"A search is already running."})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  call("stop_search");
  auto pushes = wait_for_end();
  // Stopped before any matching, the search ends with a plain "results" event that has no count,
  // not with an error. Fewer than 4 files are in the index because the remaining ones were no
  // longer sent to the model.
  EXPECT_EQ(events(pushes, "results").at(0),
            Json::parse(R"({"results":[],"mode":"","message":"Stopped."})"));
  EXPECT_LT(api_->history()->index_count(), 4);

  // Judging: the first batch matches, a stop during it ends the search after
  // it, with its matches and no message.
  fs::remove_all(folder_);
  for (int i = 0; i < 40; ++i) {
    indexed("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "memo");
  }
  // 40 files make batches of 30 and 10, and each would get the reply "1". Had the second batch
  // been judged too, f30.txt would appear next to f00.txt. The files say "memo", not the query's
  // "note", so none is found by its words.
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1", .delay_seconds = 0.6});
  const auto n = host_.pushes().size();
  ASSERT_EQ(call("search", {folder_.string(), "note"})["ok"], true);
  // Falls inside the 0.6-second reply to the first batch, so the stop is pending when that batch's
  // matches come in. They are still delivered, and the message stays empty because there is
  // something to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  call("stop_search");
  pushes = wait_for_end(n);
  EXPECT_EQ(matched_names(events(pushes, "match")), (std::vector<std::string>{"f00.txt"}));
  const Json end = events(pushes, "results").at(0);
  EXPECT_EQ(end["count"], 1);
  EXPECT_EQ(end["message"], "");
}

TEST_F(ModelSearchConcurrencyTest, ClosingNeverWaitsOnAModelReply) {
  build(server_.base_url());
  indexed("a.txt", "quarterly report");
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1", .delay_seconds = 30});
  ASSERT_EQ(call("search", {folder_.string(), "report"})["ok"], true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the judging request has reached the server. Closing earlier could catch the search
  // before it depends on a reply, and the time measured below would say nothing.
  while (server_.count("/v1/chat/completions") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = std::chrono::steady_clock::now();
  // Has to abandon the request in flight. The reply is held for 30 seconds, so finishing in under
  // 5 means that it was not waited for.
  api_->search().shutdown();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 5.0);
  // The search is over when shutdown() returns, not merely asked to stop, and the page takes no
  // new one afterwards.
  EXPECT_FALSE(api_->search().searching());
  EXPECT_EQ(call("search", {folder_.string(), "report"})["ok"], false) << "refused once closed";
  server_.stop();
}

// Uses a whole session in place of the fixture's bridge, so build() is not called and api_ stays
// null. The session gets the same recording host and its own settings.
TEST_F(ModelSearchConcurrencyTest, SessionTeardownStopsTheSearch) {
  config::Settings s;
  s.base_url = server_.base_url();
  s.fallback_base_url = server_.base_url();
  auto store = std::make_shared<config::SettingsStore>(s);
  AppSession session(host_, {.settings = store});
  write_text(folder_ / "a.txt", "x");
  session.history()->index_file((folder_ / "a.txt").string(), "text", "x");
  server_.add_rule({.contains = {"semantic file search"}, .reply = "1", .delay_seconds = 30});
  // Goes to the session directly, so the full operation name is needed; the fixture's call() would
  // have added the prefix.
  ASSERT_EQ(session.call("search_search", nlohmann::json::array({folder_.string(), "x"}))["ok"],
            true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_.count("/v1/chat/completions") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = std::chrono::steady_clock::now();
  // Closing the session has to end the running search as well. The limit is a little higher than
  // for the search page alone because the rest of the session is closed too, yet still far below
  // the 30 seconds of the delayed reply.
  session.teardown();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
  EXPECT_FALSE(session.api().search().searching());
  server_.stop();
}

TEST_F(SearchTest, DesktopActionsGoThroughTheHost) {
  build();
  // The space in the name makes the plain path differ from its file URI. The requests checked
  // below show that opening uses the URI, while revealing and copying use the path.
  const std::string path = indexed("my report.pdf", "x");
  EXPECT_EQ(call("reveal", {path}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("open_file", {path}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("copy_path", {path}),
            Json::parse(R"({"ok":true,"message":"Copied path: my report.pdf"})"));
  // Failures of the desktop are not the user's concern for these three.
  host_.desktop_error = "no file manager";
  EXPECT_EQ(call("reveal", {path})["ok"], true);
  EXPECT_EQ(host_.requests(), (std::vector<std::string>{"reveal " + path, "open " + file_uri(path),
                                                        "copy " + path, "reveal " + path}));

  // The file holds a single "x" and is not a real PDF, so no preview can be drawn. The answer then
  // has the path and a null URI instead of an error.
  Json t = call("thumb", {path});
  EXPECT_EQ(t["path"], path);
  EXPECT_TRUE(t["uri"].is_null());
  test_support::make_png(folder_ / "pic.png", 30, 30, false);
  // The rfind call with position 0 is a "starts with" test. The source is a PNG, but the thumbnail
  // is delivered as JPEG inside a data URI.
  EXPECT_EQ(call("thumb", {(folder_ / "pic.png").string()})["uri"].get<std::string>().rfind(
                "data:image/jpeg;base64,", 0),
            0u);
  EXPECT_EQ(call("quick_look", {(folder_ / "pic.png").string()})["kind"], "image");
}

TEST_F(SearchTest, TrashAsksFirst) {
  build();
  const std::string path = indexed("old.txt", "x");
  // A refusal gives a bare {"ok":false} without a message, since the user made that choice, and no
  // trash request reaches the desktop.
  host_.confirm_answer = false;
  EXPECT_EQ(call("trash", {path}), Json::parse(R"({"ok":false})"));
  EXPECT_EQ(host_.questions(),
            (std::vector<std::string>{
                "Move to Trash?\nMove \u201cold.txt\u201d to the Trash?\n\nYou can restore it from "
                "the Trash later."}));
  EXPECT_TRUE(host_.requests().empty());

  host_.confirm_answer = true;
  EXPECT_EQ(call("trash", {path}),
            Json::parse(R"({"ok":true,"removeRow":true,"message":"Moved to Trash: old.txt"})"));
  EXPECT_EQ(host_.requests(), (std::vector<std::string>{"trash " + path}));

  // Unlike reveal, a failed move to the Trash is reported. The message is the page's own sentence
  // with the file name; the desktop's text with its error number and path is kept out of it.
  host_.desktop_error = "[Errno 5] no Trash here: '" + path + "'";
  EXPECT_EQ(
      call("trash", {path}),
      Json::parse(R"({"ok":false,"message":"\u201cold.txt\u201d could not be moved to Trash."})"));
}

TEST_F(SearchTest, MoveToNeverReplacesAndTheIndexFollows) {
  build();
  const std::string path = indexed("plan.txt", "the plan");
  const fs::path dest = home() / "archive";
  write_text(dest / "plan.txt", "another plan");

  EXPECT_EQ(call("move_to", {path}), Json::parse(R"({"ok":false})")) << "chooser cancelled";
  // Choosing the folder the file is already in is treated like a cancelled chooser: not ok, but
  // without a message, since nothing went wrong.
  host_.folder_answer = folder_.string();
  EXPECT_EQ(call("move_to", {path}), Json::parse(R"({"ok":false})")) << "same place";

  // A file of the same name already waits in this folder. The move is refused, and both files must
  // keep their contents.
  host_.folder_answer = dest.string();
  EXPECT_EQ(call("move_to", {path}),
            Json::parse(
                R"({"ok":false,"message":"\u201cplan.txt\u201d already exists in that folder."})"));
  EXPECT_EQ(test_support::read_text(path), "the plan");
  EXPECT_EQ(test_support::read_text(dest / "plan.txt"), "another plan");

  // With the name free again, the same request goes through; removeRow tells the page to drop the
  // row.
  fs::remove(dest / "plan.txt");
  Json moved = call("move_to", {path});
  EXPECT_EQ(moved["ok"], true);
  EXPECT_EQ(moved["removeRow"], true);
  EXPECT_EQ(moved["message"], "Moved plan.txt \u2192 " + dest.string());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(test_support::read_text(dest / "plan.txt"), "the plan");
  // The index row moves along with the file: the new path is in and the old one is out, so the
  // moved file still counts as read.
  const auto paths = api_->history()->indexed_paths();
  EXPECT_EQ(paths.count((dest / "plan.txt").string()), 1u);
  EXPECT_EQ(paths.count(path), 0u);

  // A folder the move cannot write to reports the system's words.
  const fs::path locked = home() / "locked";
  fs::create_directories(locked);
  // Leaves the folder readable but not writable, so creating the file in it is refused with error
  // 13, permission denied.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  host_.folder_answer = locked.string();
  Json refused = call("move_to", {(dest / "plan.txt").string()});
  // Write access is restored before the checks, so that the temporary home can be cleaned up even
  // if one of them fails.
  fs::permissions(locked, fs::perms::owner_all);
  // Root ignores these permission bits and the move would succeed, so the refusal is expected only
  // for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(refused["ok"], false);
    EXPECT_NE(refused["message"].get<std::string>().find("[Errno 13]"), std::string::npos);
  }
}

TEST_F(SearchTest, RefreshStaleFollowsRenamesMadeByTheApp) {
  build();
  const std::string before = indexed("scan001.pdf", "x");
  const std::string after = (folder_ / "invoice.pdf").string();
  // A rename the app makes belongs to a batch. The file is renamed on disk and then recorded here;
  // that record is what leads from the old path to the new one.
  const auto batch = api_->history()->start_batch(folder_.string(), "document");
  fs::rename(before, after);
  api_->history()->record_rename(batch, before, after);
  const std::string deleted = indexed("deleted.txt", "x");
  fs::remove(deleted);
  const std::string present = indexed("present.txt", "x");

  // The braces turn the list of paths into the single argument. Keep more or fewer than two paths
  // in it: nlohmann reads a lone array of two strings inside such braces as a key and its value
  // and would build an object.
  Json r = call("refresh_stale", {Json::array({before, deleted, present})});
  // One update for each path that no longer holds, in the order asked. The recorded rename gives
  // the new path, name and folder, the deleted file without a record is just "gone", and
  // present.txt is left out because it has not changed.
  EXPECT_EQ(r, (Json{{"updates", Json::array({{{"path", before},
                                               {"to", after},
                                               {"name", "invoice.pdf"},
                                               {"where", folder_.string()}},
                                              {{"path", deleted}, {"gone", true}}})}}));
}

} // namespace
} // namespace quillet::shell
