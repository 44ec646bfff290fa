// The Settings page bridge: saving with rule filtering and what a save
// restarts, the search-by-meaning status, the learned corrections, the
// theme, the folder pickers and the page's bootstrap.

#include "shell/bridges/settings_api.h"

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/naming/correction_store.h"
#include "shell/app_session.h"
#include "shell/bridges/bridge_args.h"
#include "shell/bridges/settings_api_fixture.h"
#include "shell/services/config_poll.h"
#include "support/model_server.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// ---- save ----

TEST_F(SettingsApiTest, SaveWritesThePageFieldsOnly) {
  // The file and the running settings hold different values for the address and the name format,
  // so the checks can tell which copy each result came from. The file has disk:1 and "kebab", the
  // store has live:2 and "snake".
  config::Settings disk;
  disk.base_url = "http://disk:1/v1";
  disk.model = "disk-model";
  disk.name_format = "kebab";
  disk.save();
  config::Settings live = config::Settings::load();
  live.name_format = "snake"; // the Rename page's unsaved choice
  live.base_url = "http://live:2/v1";
  auto api = make_api(live);

  // The blank address and the empty model both count as not given, so neither field is written.
  // The default output folder is trimmed before it is looked up among the output folders, which is
  // why " /out/b " is accepted as "/out/b". The payload has no nameFormat, as that field belongs
  // to another page.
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
  // The payload leaves the switch out, so this is the value the file already had from default
  // settings. A stored false would stay false, as APartialSaveLeavesTheRestAsItWas checks.
  EXPECT_TRUE(after.learn_corrections) << "a missing learnCorrections means on";
  EXPECT_EQ(after.output_folders, (config::StringList{"/out/a", "/out/b"}));
  EXPECT_EQ(after.default_output_folder, "/out/b");
  // The store gets the page's fields merged into its own copy instead of being reloaded from the
  // file. Its address stays live:2 while its quality becomes "best", so unsaved choices survive a
  // save in memory and don't leak to disk.
  EXPECT_EQ(store_->snapshot()->base_url, "http://live:2/v1");
  EXPECT_EQ(store_->snapshot()->quality, "best");
}

TEST_F(SettingsApiTest, SaveTable) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    // Receives settings freshly loaded from the file, so a row passes only if the value was really
    // written and reads back the same.
    std::function<void(const config::Settings&)> check;
  };
  // In the last row ten rules go in and four come out. The number, the bare text, the unknown
  // action and the map without an action are dropped, as are a replace with blank words to look
  // for and a prepend with nothing to add. "UPPER" becomes "upper" and "  inv " becomes "inv", but
  // " -v " keeps its spaces because they are part of what is appended. Replacing "acme" with empty
  // text stays, since that removes the word, and the unknown key "extra" is lost.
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
    // Each row needs a file with default settings, because a save keeps the fields it isn't given.
    // Without this the switched-off learning of one row, for example, would still be in the file
    // for the next.
    config::Settings{}.save();
    auto api = make_api();
    EXPECT_EQ(api->save(c.payload)["ok"], true);
    c.check(config::Settings::load());
  }
}

// Each payload must be refused as a whole: the error text is exact, and the file, the store and
// the watch are left as they were.
TEST_F(SettingsApiTest, SaveRefusesBadShapesAndChangesNothing) {
  struct Case {
    const char* name;
    nlohmann::json payload;
    const char* error;
  };
  // One character past the limit, which the expected error text gives as 4096.
  const std::string long_text(MAX_PATH_CHARS + 1, 'x');
  // The braces decide the JSON shape: a list of pairs that start with a text becomes a map, so the
  // "rules not a list" row passes a map, and the extra pair of braces in the later rows makes a
  // list holding one rule. The texts with a NUL give their length, 3 and 12, because without it
  // the string would end at the NUL and the row would send a valid value.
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
    // The file and the store start out equal, so a change to either one shows up in the checks
    // after the refusal.
    config::Settings before;
    before.quality = "fast";
    before.watched_folders = {"/kept"};
    before.save();
    auto api = make_api(before);
    try {
      api->save(c.payload);
      // Reached only when save returns normally. It records the failure without leaving the loop,
      // so the rows after it still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The folders are read from the file and the quality from the store, so both copies are
    // covered. The hook counter belongs to the fixture and isn't reset between rows, so zero here
    // means that no row so far has restarted the watch.
    EXPECT_EQ(config::Settings::load().watched_folders, config::StringList{"/kept"});
    EXPECT_EQ(store_->snapshot()->quality, "fast");
    EXPECT_EQ(saved_hooks_, 0);
  }
}

// A save that names only some of the page's fields changes only those: the
// quality, the watched folders and everything else it left out stay.
TEST_F(SettingsApiTest, APartialSaveLeavesTheRestAsItWas) {
  // A function, not a value, because each row needs separate copies: one for the file, one for the
  // store and one that the row's expected change is applied to. The default folder is one of the
  // output folders, as a stored default has to be.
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
  // A null means the same as a missing key, unlike the empty quality in SaveTable, which selects
  // "balanced". The last two rows show how the default and its list depend on each other.
  // "/kept/other" is accepted because it is in the stored list, though the payload names no list.
  // When the list becomes just "/new/out", the stored default "/kept/out" is no longer in it and
  // is cleared.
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
    // Comparing the whole settings as JSON also catches a change to a field that the row doesn't
    // mention. The file and the store are compared separately because a save updates both.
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
  // Counts the "__setWatchState" calls that the host has recorded, which stand for the restarts.
  // The count runs from the session's start, so a second result of 1 means that nothing was added
  // in between.
  auto restarts = [&] {
    int n = 0;
    for (const auto& [name, args] : host_.hooks()) {
      n += name == "__setWatchState";
    }
    return n;
  };
  // The outer array is the call's argument list, and the settings map is its only argument.
  session.call("settings_save", nlohmann::json::array({{{"watched", {(home() / "w").string()}}}}));
  EXPECT_EQ(restarts(), 1);
  // Running the merge directly avoids waiting for the poll's timer. It returns false because the
  // folders in the file already match those the session holds after its own save.
  EXPECT_FALSE(session.config_poll().merge_folder_settings());
  EXPECT_EQ(restarts(), 1);
  session.teardown();
}

TEST_F(SettingsApiTest, EmbedStatusAsksOllamaForItsModels) {
  struct Case {
    const char* name;
    std::vector<std::string> pulled; // empty: no server at all
    std::string model;
    bool available;
    std::string text;
  };
  // The rows cover the ways the model list can turn out. A configured name without a tag matches a
  // pulled model by the part before the colon, so "nomic-embed-text" is found as
  // "nomic-embed-text:latest". In the last row the server does answer but lists only llava:7b, so
  // the text advises a pull instead of starting Ollama.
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
      // The server object exists in this row too but is never started, and the settings point to
      // an address where nothing answers. The status is asked of fallback_base_url, so that is the
      // field to set here.
      s.fallback_base_url = test_support::unused_base_url();
    } else {
      ollama.start();
      s.fallback_base_url = ollama.base_url();
    }
    const Json out = make_api(s)->embed_status();
    EXPECT_EQ(out["available"], c.available);
    EXPECT_EQ(out["text"], c.text);
    // The request counts mean something only when the bridge was pointed at this server. Exactly
    // one listing is expected for each status.
    if (!c.pulled.empty()) {
      EXPECT_EQ(ollama.count("/api/tags"), 1);
      EXPECT_EQ(ollama.count("/api/embed"), 0) << "a listing never loads a model";
    }
  }
}

TEST_F(SettingsApiTest, CorrectionsAreListedAndCleared) {
  naming::CorrectionStore store;
  // Both pairs swap "acme" for "globex" and keep the rest of the name, so the rule that comes out
  // holds only the word that changed. The bridge isn't handed this store, so what is learned here
  // must reach it through what the store saves.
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
  // Asked again after the clearing, because the empty list in the reply alone wouldn't show that
  // the stored rules are gone.
  EXPECT_TRUE(api->corrections()["rules"].empty());
}

TEST_F(SettingsApiTest, TheThemeChoiceIsRememberedAndHandedToTheWindow) {
  auto api = make_api();
  EXPECT_EQ(api->theme()["mode"], "system");
  std::vector<std::string> told;
  api->set_theme_hook([&](const std::string& mode) { told.push_back(mode); });
  EXPECT_EQ(api->set_theme("dark")["mode"], "dark");
  // This make_api also replaces store_ with default settings, so "dark" can't come from the
  // settings. It is read from theme.json in the app directory, the file that is overwritten
  // further down.
  EXPECT_EQ(make_api()->theme()["mode"], "dark") << "a new bridge reads it back";
  EXPECT_EQ(api->set_theme("system")["mode"], "system");
  EXPECT_EQ(told, (std::vector<std::string>{"dark", "system"}));
  // An unknown mode in the file isn't an error when read: the theme falls back to "system". The
  // same word sent as a choice through the app's call is refused with an exception, so the two
  // paths are checked separately.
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
  // The host answers with folder_answer, which is still empty here, and the picker passes that on
  // as an empty text. Once it is set, both pickers return it unchanged.
  EXPECT_EQ(api->choose_watch_folder(), "");
  host_.folder_answer = "/picked";
  EXPECT_EQ(api->choose_watch_folder(), "/picked");
  EXPECT_EQ(api->choose_output_folder(), "/picked");
}

TEST_F(SettingsApiTest, TheBootstrapNamesThisComputer) {
  const Json boot = make_api()->bootstrap();
  for (const char* key : {"intro", "embedHint", "watchHint", "learnHint"}) {
    const std::string text = boot[key];
    // The search is for a plain, case-sensitive piece of text, so a hint with the word "Machine"
    // would fail here as well, while "machine" would pass.
    EXPECT_EQ(text.find("Mac"), std::string::npos) << key;
    EXPECT_EQ(text.find("Finder"), std::string::npos) << key;
  }
  // One entry for each quality that save accepts: fast, balanced and best.
  EXPECT_EQ(boot["quality"].size(), 3u);
}

} // namespace
} // namespace quillet::shell
