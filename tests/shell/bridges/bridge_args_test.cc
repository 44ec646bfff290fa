// Page arguments are checked, not coerced: a wrong type, an unknown choice or
// an over-long text is refused with a sentence, and the refused call leaves
// the settings, the journal, the index, the files and the desktop untouched.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/bridges/app_api.h"
#include "shell/bridges/bridge_args.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// These tests check the border between a page and the bridge. SetUp builds a small world with
// something for every kind of call to damage: files on disk, an indexed file, saved settings with
// a search and a preset, and a journal with one real rename. state() photographs all of it
// together with the requests, questions and pushes the host has recorded. The refusal test
// compares such a photograph after each bad call with the one taken before the first; the other
// tests show which unusual arguments are still accepted.
class BridgeArgsTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    write_text(home() / "docs" / "a.txt", "alpha");
    write_text(home() / "docs" / "b.txt", "beta");
    AppApi::Options options;
    options.host = &host_;
    api_ = test_support::make_app_api(home(), options);
    // Nothing answers there: a call that slipped through could not reach a model.
    api_->settings()->update_and_save(
        [&](config::Settings& s) {
          s.base_url = "http://127.0.0.1:9/v1";
          s.fallback_base_url = "http://127.0.0.1:9/v1";
          s.last_folder = docs();
          // The saved search and the preset give the delete and save operations something to lose.
          // The preset name returns in a bad delete call below, wrapped in a list.
          s.saved_searches =
              nlohmann::json::array({{{"name", "kept"}, {"folder", docs()}, {"query", "alpha"}}});
          s.naming_presets = nlohmann::json::array({{{"name", "Invoices"}}});
        },
        {"base_url", "fallback_base_url", "last_folder", "saved_searches", "naming_presets"});
    api_->history()->index_file(docs() + "/a.txt", "text", "alpha", "document", "a", "{}", "s");
    // The file is really moved before the rename is recorded, so journal and disk agree. An undo
    // that slipped through would have work to do: c.txt would go back to b.txt and the batch would
    // change its undone value.
    fs::rename(home() / "docs" / "b.txt", home() / "docs" / "c.txt");
    batch_ = api_->history()->start_batch(docs(), "generic");
    api_->history()->record_rename(batch_, docs() + "/b.txt", docs() + "/c.txt");
  }

  std::string docs() const { return (home() / "docs").string(); }

  // Everything a refused call must leave as it was.
  struct State {
    // Memory and config file are kept apart, since a call could change the live settings without
    // saving them, or write the file without touching the live ones.
    nlohmann::ordered_json live;
    std::string config_file;
    std::set<std::string> files;
    std::vector<std::pair<std::int64_t, std::int64_t>> batches; // (id, undone)
    // The paths in the search index, which a refused forget or refresh must not thin out.
    std::set<std::string> indexed;
    // For the desktop, the dialogs and the pushes a count is enough, because the question is only
    // whether another one was added.
    std::size_t desktop_requests = 0;
    std::size_t questions = 0;
    std::size_t pushes = 0;
  };
  State state() {
    State s;
    s.live = api_->settings()->snapshot()->to_json();
    // Read as plain text, so any difference in the file counts, even one that would load to the
    // same settings.
    s.config_file = test_support::read_text(config::config_path());
    // Collects paths, not contents: it notices files that were moved, added or deleted.
    for (const auto& entry : fs::recursive_directory_iterator(home() / "docs")) {
      s.files.insert(entry.path().string());
    }
    for (const auto& b : api_->history()->list_batches(100)) {
      s.batches.emplace_back(b.id, b.undone);
    }
    s.indexed = api_->history()->indexed_paths();
    s.desktop_requests = host_.requests().size();
    s.questions = host_.questions().size();
    s.pushes = host_.pushes().size();
    return s;
  }

  // Declared before the bridge, which points to it, so it is destroyed after the bridge.
  test_support::RecordingHost host_;
  std::unique_ptr<AppApi> api_;
  // Id of the journal batch from SetUp, for the history calls.
  std::int64_t batch_ = 0;
};

TEST_F(BridgeArgsTest, BadArgumentsAreRefusedAndChangeNothing) {
  using J = nlohmann::json;
  // Each text is one character over its limit, the smallest length that must fail. The expected
  // sentences spell the limits out as 4096, 1000 and 256, so these are 4097, 1001 and 257
  // characters long.
  const std::string long_path(MAX_PATH_CHARS + 1, 'p');
  const std::string long_query(MAX_QUERY_CHARS + 1, 'q');
  const std::string long_name(MAX_NAME_CHARS + 1, 'n');
  // A well-formed row, for the rename_apply cases where a later argument is the bad one: the call
  // must get past the rows to reach it.
  const J page_row = {{"id", "r1"}, {"name", "x.txt"}};
  struct Case {
    const char* op;
    // The argument list. Braces make a JSON array with one entry per argument, and braces around
    // name and value pairs make a map: {docs(), {{"reuse", "yes"}}} is a folder and an options
    // map. Where the only argument is itself a J value, J::array is spelled out, because a
    // compiler may take single braces around it as a plain copy and lose the outer list.
    J args;
    // The whole sentence the page would show, compared in full. It names the argument, so it also
    // proves which check refused the call.
    std::string error;
  };
  // Apart from the bad argument, a case stays close to a call that would work: real folders, a
  // file that exists, even the real batch id, only passed as a text. A check that is missing would
  // therefore have an effect that state() can see. The strings with a NUL are built with an
  // explicit length, as in std::string("P\0", 2), since the constructor without one stops at the
  // NUL and would pass a valid text.
  const std::vector<Case> cases = {
      // Rename
      {"rename_analyze", {7}, "The folder must be a text."},
      {"rename_analyze", {docs(), "fast"}, "The run options must be a map."},
      {"rename_analyze",
       {docs(), {{"name_format", "title"}}},
       "The name format must be \u201ckebab\u201d, \u201csnake\u201d, \u201cpascal_snake\u201d, "
       "\u201cspaces\u201d or \u201ccamel\u201d."},
      {"rename_analyze",
       {docs(), {{"date_mode", "middle"}}},
       "The date placement must be \u201cnone\u201d, \u201cprefix\u201d or \u201csuffix\u201d."},
      {"rename_analyze", {docs(), {{"reuse", "yes"}}}, "The reuse switch must be true or false."},
      {"rename_analyze_one",
       {docs() + "/a.txt", {{"date_source", 1}}},
       "The date source must be a text."},
      {"rename_preview_one",
       {docs(), {{"instruction", long_query}}},
       "The instruction must be at most 1000 characters long."},
      {"rename_preview_one",
       {docs(), {{"filename_language", "klingon"}}},
       "The language must be \u201cen\u201d, \u201cde\u201d, \u201cfr\u201d, \u201ces\u201d, "
       "\u201cpt\u201d, \u201cit\u201d or \u201cnl\u201d."},
      {"rename_folder_state", {long_path}, "The folder must be at most 4096 characters long."},
      {"rename_save_defaults", {"snake"}, "The naming choices must be a map."},
      {"rename_save_defaults",
       {{{"name_format", "snake"}, {"date_source", "accessed"}}},
       "The date source must be \u201cmodified\u201d, \u201ccreated\u201d or \u201ccontent\u201d."},
      {"rename_save_preset",
       {{{"name", long_name}}},
       "The preset name must be at most 256 "
       "characters long."},
      {"rename_save_preset", {{{"name", 5}}}, "The preset name must be a text."},
      {"rename_delete_preset", J::array({J::array({"Invoices"})}),
       "The preset name must be a text."},
      {"rename_set_organize_base", {42}, "The folder must be a text."},
      {"rename_example",
       {"auto", "Camel"},
       "The name format must be \u201ckebab\u201d, \u201csnake\u201d, \u201cpascal_snake\u201d, "
       "\u201cspaces\u201d or \u201ccamel\u201d."},
      {"rename_save_preset",
       {{{"name", "P"}, {"name_format", "camelCase"}}},
       "The name format must be \u201ckebab\u201d, \u201csnake\u201d, \u201cpascal_snake\u201d, "
       "\u201cspaces\u201d or \u201ccamel\u201d."},
      {"rename_apply", {"r1", "auto", ""}, "The rows must be a list."},
      {"rename_apply", {J::array({"r1"}), "auto", ""}, "Every row must be a map."},
      {"rename_apply",
       {J::array({{{"id", 1}, {"name", "x.txt"}}}), "auto", ""},
       "The row id must be a text."},
      {"rename_apply",
       {J::array({{{"id", "../r1"}, {"name", "x.txt"}}}), "auto", ""},
       "The row id must be a review row\u2019s id, like \u201cr1\u201d."},
      {"rename_apply",
       {J::array({{{"id", "r1"}, {"name", long_name}}}), "auto", ""},
       "Every row\u2019s name must be at most 256 characters long."},
      {"rename_apply", {J::array({page_row}), 3, ""}, "The profile must be a text."},
      {"rename_apply",
       {J::array({page_row}), "auto", J::array({"organize:"})},
       "The destination must be a text."},
      {"rename_regenerate", {1}, "The row id must be a text."},
      {"rename_exclude", {""}, "The row id must be a review row\u2019s id, like \u201cr1\u201d."},
      {"rename_trash", {docs() + "/a.txt", 1}, "The row id must be a text."},
      {"rename_trash", {false, "r1"}, "The path must be a text."},
      {"rename_confirm", {"Title", J::object()}, "The message must be a text."},
      {"rename_thumb", {long_path}, "The path must be at most 4096 characters long."},
      {"rename_quick_look", {1.5}, "The path must be a text."},
      // Search
      {"search_search", {docs(), long_query}, "The query must be at most 1000 characters long."},
      {"search_search", {docs(), 5}, "The query must be a text."},
      {"search_search", {J::array({docs()}), "alpha"}, "The folder must be a text."},
      {"search_save_search", {"n", docs(), 7}, "The query must be a text."},
      {"search_save_search",
       {long_name, docs(), "alpha"},
       "The search name must be at most 256 characters long."},
      {"search_delete_search", {3}, "The search name must be a text."},
      {"search_forget_folder", {true}, "The folder must be a text."},
      {"search_refresh_stale", {docs()}, "The paths must be a list of texts."},
      {"search_refresh_stale", J::array({J::array({1})}),
       "Every entry of the paths must be a text."},
      {"search_trash", J::array({J::array({docs() + "/a.txt"})}), "The path must be a text."},
      {"search_move_to", {long_path}, "The path must be at most 4096 characters long."},
      {"search_reveal", {1}, "The path must be a text."},
      {"search_open_file", J::array({J::object()}), "The path must be a text."},
      {"search_copy_path", {2}, "The path must be a text."},
      // Settings: a switch is a switch, not whatever reads as one.
      {"settings_set_compact", {"false"}, "The compact switch must be true or false."},
      {"settings_set_compact", {"no"}, "The compact switch must be true or false."},
      {"settings_set_compact", J::array({J::object()}),
       "The compact switch must be true or false."},
      {"settings_set_compact", J::array({J::array()}), "The compact switch must be true or false."},
      {"settings_set_compact", {1.5}, "The compact switch must be true or false."},
      {"settings_set_compact", {1}, "The compact switch must be true or false."},
      {"settings_set_compact", J::array(), "The compact switch must be true or false."},
      // A NUL would cut a path or a text short where it is used.
      {"rename_folder_state",
       {docs() + std::string("\0/etc", 5)},
       "The folder must be a text without NUL characters."},
      {"rename_trash",
       {docs() + std::string("/a.txt\0", 7), "r1"},
       "The path must be a text without NUL characters."},
      {"search_search",
       {docs(), std::string("alpha\0", 6)},
       "The query must be a text without NUL characters."},
      {"rename_save_preset",
       {{{"name", std::string("P\0", 2)}}},
       "The preset name must be a text without NUL characters."},
      // History
      {"history_export", {1}, "The export format must be a text."},
      {"history_undo", {std::to_string(batch_)}, "The batch id must be a whole number."},
      {"history_undo_one", {1, "1"}, "The batch id must be a whole number."},
  };
  // Taken once for all cases. A change that one case lets through is therefore reported for the
  // later ones too; the first reported case is the one to look at.
  const State before = state();
  for (const auto& c : cases) {
    // The arguments are cut to 120 characters, because the over-long texts would fill the log with
    // thousands.
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump().substr(0, 120));
    try {
      api_->call(c.op, c.args);
      // Reached only if the call returned. The state is compared even then, which shows what the
      // accepted call did.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    const State after = state();
    EXPECT_EQ(after.live, before.live) << "the live settings changed";
    EXPECT_EQ(after.config_file, before.config_file) << "config.json changed";
    EXPECT_EQ(after.files, before.files) << "a file moved";
    EXPECT_EQ(after.batches, before.batches) << "the journal changed";
    EXPECT_EQ(after.indexed, before.indexed) << "the index changed";
    EXPECT_EQ(after.desktop_requests, before.desktop_requests) << "the desktop was asked";
    EXPECT_EQ(after.questions, before.questions) << "a dialog was raised";
    EXPECT_EQ(after.pushes, before.pushes) << "something was pushed to a page";
  }
}

// The page offers four formats, but the name builder knows a fifth: a saved
// setting, a preset or the command line may name "camel", and every call that
// takes a format takes it.
TEST_F(BridgeArgsTest, CamelIsAcceptedWhereverAFormatIs) {
  using J = nlohmann::json;
  struct Case {
    const char* op;
    J args;
  };
  for (const auto& c : std::vector<Case>{
           {"rename_example", {"generic", "camel"}},
           {"rename_save_defaults", {{{"name_format", "camel"}}}},
           {"rename_save_preset", {{{"name", "Camels"}, {"name_format", "camel"}}}},
           // No model answers here: the run is refused for that, not for its format.
           {"rename_analyze", {docs(), {{"name_format", "camel"}}}},
           {"rename_preview_one", {docs(), {{"name_format", "camel"}}}},
       }) {
    SCOPED_TRACE(c.op);
    // Only a refusal throws. A run that cannot reach its model reports this in its result, so the
    // calls without a model behind them pass here too.
    EXPECT_NO_THROW(api_->call(c.op, c.args));
  }
  const std::string camel = api_->call("rename_example", {"generic", "camel"});
  const std::string snake = api_->call("rename_example", {"generic", "snake"});
  // Stops the test if the prefix is missing, because the checks below count on the name starting
  // at index 5, right after "e.g. ".
  ASSERT_EQ(camel.rfind("e.g. ", 0), 0u) << camel;
  EXPECT_NE(camel, snake);
  // The search starts at 5 to skip the space inside "e.g. " itself. Camel case leaves no separator
  // of any kind in the name.
  EXPECT_EQ(camel.find_first_of("_- ", 5), std::string::npos) << camel;
  // The cast matters: std::islower is undefined for a negative char.
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(camel[5]))) << camel;

  const config::Settings disk = config::Settings::load();
  // Written by the rename_save_defaults call in the loop above.
  EXPECT_EQ(disk.name_format, "camel");
  const Json bootstrap = api_->call("rename_bootstrap", J::array());
  const Json& presets = bootstrap["presets"];
  // Looked up by name, since the list also holds the preset from SetUp.
  const auto saved = std::find_if(presets.begin(), presets.end(),
                                  [](const Json& p) { return p["name"] == "Camels"; });
  ASSERT_NE(saved, presets.end());
  EXPECT_EQ((*saved)["name_format"], "camel");
  // The page's own list stays as it was.
  for (const auto& f : bootstrap["formats"]) {
    EXPECT_NE(f["value"], "camel");
  }
}

TEST_F(BridgeArgsTest, HistoryIdsMayBeWholeFloatsAndFormatsEitherCase) {
  // JavaScript has only one number type: an id may arrive as 2.0.
  EXPECT_EQ(api_->call("history_renames", {static_cast<double>(batch_)})["batch"], batch_);
  // Puts a Downloads folder into the test's home before the export runs.
  write_text(home() / "Downloads" / ".keep", "");
  // Upper case is accepted for the format, and the file still gets the lower-case extension.
  const Json out = api_->call("history_export", {"JSON"});
  ASSERT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(fs::path(out["path"].get<std::string>()).extension(), ".json");
}

} // namespace
} // namespace quillet::shell
