// The one bridge object: what it must be handed, its prefixed names, the
// Rename and Settings operations through it, and its tagged pushes.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/bridges/app_api.h"
#include "shell/bridges/rename_api.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// These tests drive the bridge the way a page does: an operation name and a JSON array of
// arguments go into call(), and JSON comes back. Each test gets a fresh AppApi over a temporary
// home folder, so settings, history and files start empty and can be read back from disk. Some
// tests first alter the live settings in memory with change(), which makes it visible whether an
// operation answers from memory or has written to config. What the bridge sends to the desktop or
// to a page lands in the recording host.
class BridgeTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    // Only the host is chosen here. The settings, history, engines and run options must come from
    // make_app_api, because an AppApi lacking one of them refuses to be built.
    AppApi::Options options;
    options.host = &host_;
    api_ = test_support::make_app_api(home(), options);
  }
  // Changes the live settings in memory, as a page's run options do.
  void change(const std::function<void(config::Settings&)>& fn) { api_->settings()->update(fn); }

  // Declared before api_ so that it is destroyed after it: the bridge holds a pointer to this
  // host.
  test_support::RecordingHost host_;
  std::unique_ptr<AppApi> api_;
};

TEST_F(BridgeTest, PrefixedNamesAndUnknownOperations) {
  auto names = api_->names();
  EXPECT_EQ(names.front(), "rename_bootstrap");
  // At least one name for each of the four prefixes, so a page whose operations were not joined in
  // would show up here.
  for (const char* name :
       {"rename_example", "rename_save_preset", "search_bootstrap", "history_bootstrap",
        "settings_bootstrap", "settings_set_compact", "settings_model_status"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Two ways to miss: an unknown operation behind a known prefix, and a known operation without
  // its prefix. Neither may fall through to some page's handler.
  EXPECT_THROW(api_->call("rename_nope", nlohmann::json::array()), UnknownOperation);
  EXPECT_THROW(api_->call("bootstrap", nlohmann::json::array()), UnknownOperation);
  // A bridge without a window: no folder from the picker.
  EXPECT_EQ(api_->call("rename_choose_folder", nlohmann::json::array()), "");
}

TEST_F(BridgeTest, RenameBootstrapAndFolderState) {
  write_text(home() / "docs" / "a.pdf", "x");
  // The index entry, not the file alone, is what makes the folder state below count one analysis
  // to reuse.
  api_->history()->index_file((home() / "docs" / "a.pdf").string(), "text", "x", "document", "a",
                              "{}", "s");
  // This folder is never created. Bootstrap must then answer with an empty folder and a state that
  // is not ok, instead of handing the page a dead path.
  change([&](config::Settings& s) { s.last_folder = (home() / "gone").string(); });
  Json b = api_->call("rename_bootstrap", nlohmann::json::array());
  // The keys are collected in iteration order and compared as a list, so a moved key fails as well
  // as a missing or added one. The expected order is not alphabetical, so it holds only while Json
  // keeps insertion order.
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"appName", "folder", "folderState", "profiles",
                                            "formats", "dateModes", "dateSources", "languages",
                                            "saved", "example", "undoable", "output", "presets"}));
  EXPECT_EQ(b["folder"], "");
  EXPECT_EQ(b["folderState"],
            Json::parse(
                R"({"ok":false,"name":"","reuseCount":0,"reuseLabel":"Reuse previous analysis"})"));
  EXPECT_EQ(b["profiles"][0]["value"], "auto");
  EXPECT_EQ(b["profiles"][1]["label"], "Descriptive");
  EXPECT_EQ(b["formats"][2], Json::parse(R"({"value":"pascal_snake","label":"Pascal_Case"})"));
  EXPECT_EQ(b["example"], "e.g. Golden_Retriever_Running_On_Beach");

  // The tilde stands for the test's home, where docs/a.pdf was indexed above. One reusable file
  // puts "(1 file)" into the label, while the count of 0 above left it out.
  Json fs_ok = api_->call("rename_folder_state", nlohmann::json::array({"~/docs"}));
  EXPECT_EQ(fs_ok["ok"], true);
  EXPECT_EQ(fs_ok["name"], "docs");
  EXPECT_EQ(fs_ok["reuseLabel"], "Reuse previous analysis (1 file)");

  EXPECT_EQ(api_->call("rename_example", nlohmann::json::array({"auto", "kebab"})),
            "Picks Filing / Product / Descriptive per file  \u00b7  e.g. "
            "2026-03-14_acme-insurance_invoice_car-policy-renewal");
  // An unknown style gives an empty example and no error. An unknown name format, in contrast, is
  // refused with an exception.
  EXPECT_EQ(api_->call("rename_example", nlohmann::json::array({"nope", "kebab"})), "");
}

TEST_F(BridgeTest, PresetsDefaultsAndOutputs) {
  api_->call("rename_save_preset",
             nlohmann::json::array({{{"name", "invoices"}, {"name_format", "snake"}}}));
  api_->call("rename_save_preset", nlohmann::json::array({{{"name", "Other"}}}));
  // The name is trimmed to "Invoices" and matches "invoices" whatever the case. The list was
  // [invoices, Other] and becomes [Other, Invoices].
  Json r = api_->call("rename_save_preset",
                      nlohmann::json::array({{{"name", " Invoices "}, {"date_mode", "prefix"}}}));
  EXPECT_EQ(r["message"], "Saved preset \u201cInvoices\u201d.");
  ASSERT_EQ(r["presets"].size(), 2u);
  EXPECT_EQ(r["presets"][1]["name"], "Invoices")
      << "replaced case-insensitively and moved to the end";
  // The old preset had "snake". It is empty now because saving replaces the whole preset and does
  // not merge the new fields into it.
  EXPECT_EQ(r["presets"][1]["name_format"], "");
  EXPECT_EQ(api_->call("rename_save_preset", nlohmann::json::array({{{"name", "  "}}}))["message"],
            "Give the preset a name first.");
  // Loaded afresh from disk: the presets were saved by the calls themselves, and the blank name
  // added no third one.
  EXPECT_EQ(config::Settings::load().naming_presets.size(), 2u);
  EXPECT_EQ(api_->call("rename_delete_preset", nlohmann::json::array({"OTHER"}))["presets"].size(),
            1u);

  // save_defaults writes only the five naming fields, all five of them.
  change([](config::Settings& s) {
    s.name_format = "kebab";
    s.last_folder = "/unsaved/choice";
  });
  // Memory says "kebab" and the page sends "snake": the page's value must win, both in the answer
  // and on disk.
  Json saved =
      api_->call("rename_save_defaults", nlohmann::json::array({{{"name_format", "snake"}}}));
  EXPECT_EQ(saved["saved"]["name_format"], "snake");
  config::Settings disk = config::Settings::load();
  EXPECT_EQ(disk.name_format, "snake");
  EXPECT_EQ(disk.default_profile, "generic");
  // The folder set in memory above must not reach the disk along with the naming fields.
  EXPECT_EQ(disk.last_folder, "");
  const std::string text = test_support::read_text(config::config_path());
  // Checks the raw text because the presence of the key matters here: the call passed only
  // name_format, yet the other naming fields are written too.
  EXPECT_NE(text.find("\"filename_language\""), std::string::npos);

  change([](config::Settings& s) {
    // Two awkward paths for a display name: the root has no last part and shows as "/", and a
    // trailing slash must not lead to an empty name, so "/a/b/" shows as "b".
    s.output_folders = {"/", "/a/b/"};
    s.default_output_folder = "/a/b/";
  });
  Json out = api_->call("rename_output_options", nlohmann::json::array());
  EXPECT_EQ(out["folders"][0], Json::parse(R"({"path":"/","name":"/"})"));
  EXPECT_EQ(out["folders"][1]["name"], "b");
  EXPECT_EQ(
      api_->call("rename_set_organize_base", nlohmann::json::array({" /sorted "}))["organizeBase"],
      "/sorted");
}

TEST_F(BridgeTest, SettingsOperations) {
  Json b = api_->call("settings_bootstrap", nlohmann::json::array());
  EXPECT_EQ(b["quality"].size(), 3u);
  EXPECT_EQ(b["quality"][1]["label"], "Balanced  (recommended)");
  EXPECT_EQ(b["model"]["canDownload"], true);
  EXPECT_EQ(b["model"]["text"],
            "Not installed \u2014 Qwen3-VL 4B (Best), ~3.3 GB one-time download.");
  EXPECT_EQ(api_->call("settings_onboarding_state", nlohmann::json::array())["needed"], true);
  api_->call("settings_finish_onboarding", nlohmann::json::array());
  api_->call("settings_set_compact", nlohmann::json::array({true}));
  // Both operations save at once, so a fresh load sees them.
  config::Settings disk = config::Settings::load();
  EXPECT_TRUE(disk.onboarded);
  EXPECT_TRUE(disk.compact_list);
  // A chosen file that does not exist gets its own message, different from the one for no model at
  // all.
  change([](config::Settings& s) { s.model_gguf = "/custom.gguf"; });
  EXPECT_EQ(api_->call("settings_model_status", nlohmann::json::array())["text"],
            "Your model file is missing: /custom.gguf \u2014 choose the files again, or download "
            "the model.");
  // Now the setting names a file that exists, which turns the status from missing to in use. The
  // text gives both file names and the folder they share.
  test_support::write_text(home() / "m" / "own.gguf", "GGUF");
  change([this](config::Settings& s) {
    s.model_gguf = (home() / "m" / "own.gguf").string();
    s.mmproj_gguf = (home() / "m" / "mmproj-own.gguf").string();
  });
  EXPECT_EQ(api_->call("settings_model_status", nlohmann::json::array())["text"],
            "In use: your own model files, own.gguf with mmproj-own.gguf, in " +
                (home() / "m").string() + ".");
  // A refused link comes back as a message in the result, not as an exception.
  EXPECT_EQ(api_->call("settings_open_external", nlohmann::json::array({"http://x"}))["message"],
            "Only https links can be opened.");
  change([](config::Settings& s) { s.update_check = false; });
  Json update = api_->call("settings_check_update", nlohmann::json::array());
  EXPECT_TRUE(update["update"].is_null());
}

TEST_F(BridgeTest, PushesAreTaggedAndEmptyPayloadsAreMaps) {
  PagePushFn push = make_page_push(host_, "rename");
  // A null payload must reach the page as an empty map, so its handler can read fields without
  // checking for null first. The second push shows that a filled payload passes unchanged.
  push("done", Json());
  push("progress", Json{{"done", 1}});
  const auto pushes = host_.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].page, "rename");
  EXPECT_EQ(pushes[0].event, "done");
  EXPECT_TRUE(pushes[0].payload.is_object());
  EXPECT_TRUE(pushes[0].payload.empty());
  EXPECT_EQ(pushes[1].payload, (Json{{"done", 1}}));
}

TEST_F(BridgeTest, WatchedProposalsBecomeRowsForTheSuccessfulOnes) {
  // One proposal succeeded and one carries an error; only the first may become a row.
  Json rows = api_->rename().add_watched(
      {{.path = "/w/a.pdf", .new_name = "b.pdf", .profile_name = "document"},
       {.path = "/w/c.pdf", .error = "failed", .approved = false}});
  ASSERT_EQ(rows.size(), 1u);
  // Watched rows are full review rows, registered as w1, w2, …
  EXPECT_EQ(rows[0]["id"], "w1");
  EXPECT_EQ(rows[0]["proposed"], "b.pdf");
  // The chip shows a label, not the stored profile name: "document" appears as "filing".
  EXPECT_EQ(rows[0]["chipLabel"], "filing");
  EXPECT_EQ(rows[0]["icon"], "\U0001F4D5");
}

// The bridges share what the app composed; given none of a piece, they
// refuse to start rather than open a world of their own.
TEST_F(BridgeTest, EveryRequiredPieceLeftOutIsNamed) {
  const AppApi::Options whole = test_support::world_options(home());
  struct Case {
    const char* name;
    // Removes one piece from a copy of a complete set of options.
    std::function<void(AppApi::Options&)> leave_out;
    // The end of the expected message. With all four gone the names are joined by commas in a
    // fixed order, so the constructor has to gather everything missing before it throws.
    const char* missing;
  };
  const Case cases[] = {
      {"settings", [](AppApi::Options& o) { o.settings = nullptr; }, "settings"},
      {"history", [](AppApi::Options& o) { o.history = nullptr; }, "history"},
      {"engines", [](AppApi::Options& o) { o.engines = nullptr; }, "engines"},
      {"run_options", [](AppApi::Options& o) { o.run_options = nullptr; }, "run_options"},
      {"all four", [](AppApi::Options& o) { o = {}; }, "settings, history, engines, run_options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that a piece left out earlier does not stay out.
    AppApi::Options options = whole;
    c.leave_out(options);
    try {
      AppApi api(options);
      ADD_FAILURE() << "built without " << c.missing;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("AppApi needs the pieces the app shares; missing: ") + c.missing);
    }
  }
  // No host and no pacing are no world: the bridge stands alone without them.
  AppApi alone(whole);
  // Compares identity, not content: the bridge must use the very objects it was given and make no
  // copies.
  EXPECT_EQ(alone.settings(), whole.settings);
  EXPECT_EQ(alone.history(), whole.history);
  EXPECT_EQ(alone.engines(), whole.engines);
  EXPECT_EQ(alone.run_options(), whole.run_options);
  EXPECT_EQ(alone.call("rename_choose_folder", nlohmann::json::array()), "");
}

} // namespace
} // namespace quillet::shell
