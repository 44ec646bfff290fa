/*
 * Checks the text that the shell builds for its window and the operations that its pages call. The
 * document tests treat the stylesheet and the assembled HTML as plain strings, so they search for
 * exact fragments and compare offsets instead of parsing markup. The text helper tests feed raw
 * error strings in and compare the wording shown to the user. The bridge tests go through an
 * AppApi by operation name with a JSON argument array. They change settings in memory, then reload
 * them from disk where it matters whether an operation saved anything.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "shell/bridges/app_api.h"
#include "shell/bridges/rename_api.h"
#include "shell/page/shell_document.h"
#include "shell/page/text_helpers.h"
#include "shell/page/tokens.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// The stylesheet holds the same tokens several times: the default block, the dark media query and
// one block for each forced theme. The tests compare exact text, so a change of indentation or
// order in the generator shows up here as well as a changed colour.
TEST(Tokens, CssVarsBlocks) {
  const std::string css = css_vars();
  // 25 characters are the 8 of ":root {" with its newline plus the 17 of the first declaration
  // with its own, so the sheet must open with --bg and nothing before it.
  EXPECT_EQ(css.substr(0, 25), ":root {\n  --bg: #f5f7fb;\n");
  EXPECT_NE(css.back(), '\n');
  // Counts declarations that start in [from, to) by their two-space indent. A line in the media
  // block is indented by four spaces, yet it still matches once, because only the last two spaces
  // touch the dashes. A use such as var(--bg) has no such indent and is not counted.
  auto count_in = [&](std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t at = css.find("  --", from); at != std::string::npos && at < to;
         at = css.find("  --", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t media = css.find("@media (prefers-color-scheme: dark) {");
  const std::size_t forced_dark = css.find(":root[data-theme=\"dark\"] {");
  const std::size_t forced_light = css.find(":root[data-theme=\"light\"] {");
  ASSERT_NE(media, std::string::npos);
  // The offsets bound the ranges counted below, so the order matters. A missing dark block gives
  // npos, the largest value, and fails the second comparison; a missing light block passes both
  // but then counts 0 instead of 38.
  ASSERT_LT(media, forced_dark);
  ASSERT_LT(forced_dark, forced_light);
  // Each of these blocks must declare the same number of tokens. A token added to one theme but
  // not to another breaks one count; one added everywhere means raising the number in the three
  // lines together.
  EXPECT_EQ(count_in(0, media), 38);
  EXPECT_EQ(count_in(forced_dark, forced_light), 38);
  EXPECT_EQ(count_in(forced_light, css.size()), 38);
  EXPECT_NE(css.find("    --brand: #6f97ff;"), std::string::npos)
      << "indented inside the media block";
  EXPECT_NE(css.find("  --border_strong: #d5dbe6;"), std::string::npos) << "underscores stay";
  // At most one blank line may stand between blocks.
  EXPECT_EQ(css.find("\n\n\n"), std::string::npos);
  EXPECT_LT(css.find("--bg:"), css.find("--border:")) << "sorted by name";
}

// lift_view cuts the main part out of a full page and turns it into a view of the shell. The
// opening tag gains the view class, an id and a data-view built from the page name, and hidden
// unless the view is the first one.
TEST(ShellDocument, LiftingRules) {
  struct Case {
    const char* name;
    std::string html;
    bool first;
    std::string expected;
  };
  // A class list that exists is extended in place with view in front, while a missing one is
  // appended after the other attributes. With two blocks the cut runs from the first start tag to
  // the last end tag, dropping the x and y around them, and only the first tag is rewritten. The
  // last case also has a newline after the tag name, which must count as a separator just as a
  // space does.
  const std::vector<Case> cases = {
      {"no class attribute", "<main role=\"x\">A</main>", true,
       "<main role=\"x\" class=\"view\" id=\"view-p\" data-view=\"p\">A</main>"},
      {"class list gets view first", "<main class=\"a b\">A</main>", false,
       "<main class=\"view a b\" id=\"view-p\" data-view=\"p\" hidden>A</main>"},
      {"two blocks: first start to last end", "x<main>1</main><main>2</main>y", true,
       "<main class=\"view\" id=\"view-p\" data-view=\"p\">1</main><main>2</main>"},
      {"<mainly> is not a main tag", "<mainly></mainly><main\nclass=\"q\">z</main>", true,
       "<main\nclass=\"view q\" id=\"view-p\" data-view=\"p\">z</main>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lift_view("p", c.html, c.first), c.expected);
  }
  // Written as try and catch because the message is checked too: it has to name the page that
  // lacks the tag. FAIL covers the case where nothing is thrown.
  try {
    lift_view("search", "<body>no main here</body>", false);
    FAIL();
  } catch (const ShellDocumentError& e) {
    EXPECT_STREQ(e.what(), "no <main> found in the search page");
  }
}

TEST(ShellDocument, AssembledFromTheAssets) {
  const std::string doc = shell_document(DocumentForm::Inline);
  // rfind with position 0 can match only at the very start, which makes it a prefix test that does
  // not scan the rest of the document.
  EXPECT_EQ(doc.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(doc.find("<title>Quillet</title>"), std::string::npos);
  EXPECT_NE(doc.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(doc.find("<main class=\"view rename-page\""), std::string::npos);
  // The closing bracket directly after data-view is part of the check: it shows that the rename
  // view carries no hidden attribute, unlike the three pages in the loop below.
  EXPECT_NE(doc.find("id=\"view-rename\" data-view=\"rename\">"), std::string::npos);
  for (const char* page : {"search", "history", "settings"}) {
    EXPECT_NE(doc.find(std::string("id=\"view-") + page + "\" data-view=\"" + page + "\" hidden>"),
              std::string::npos)
        << page;
  }
  // Inline scripts run in document order, so the flag has to come before the controller for it to
  // be set when the controller runs.
  EXPECT_LT(doc.find("window.__shell = true"), doc.find("/* Rename page controller. */"));
  EXPECT_NE(doc.find("\n(function () {\n/* The shell"), std::string::npos);
  EXPECT_EQ(doc.find("<script src="), std::string::npos)
      << "stand-alone script tags are not lifted";
  // The rule needs !important because a page's own display value for its view would otherwise
  // override the browser's default for hidden, and two views would show at once.
  EXPECT_NE(doc.find(".view[hidden] { display: none !important; }"), std::string::npos);

  const std::string linked = shell_document(DocumentForm::Linked);
  // The linked form refers to the token sheet by name instead of carrying its text, so the colour
  // value must not occur in the document.
  EXPECT_NE(linked.find("<link rel=\"stylesheet\" href=\"tokens.css\">"), std::string::npos);
  EXPECT_EQ(linked.find("--bg: #f5f7fb"), std::string::npos);
  // The linked sheets must be allowed by the document's own policy, the inline
  // form allows no sheet from anywhere.
  EXPECT_NE(linked.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(doc.find("style-src 'self'"), std::string::npos);

  testing::TempHome home;
  // With the temporary home passed as the second argument, assembly must throw rather than return
  // a document with gaps.
  EXPECT_THROW(shell_document(DocumentForm::Inline, home.path()), ShellDocumentError);
}

// Only the Rename view is live when the document loads; the other views,
// their sheet and their scripts wait in the template the shell mounts.
TEST(ShellDocument, LaterViewsWaitInTheTemplate) {
  struct Case {
    const char* name;
    DocumentForm form;
    const char* later_sheet; // where pages.css is: in the template, or before it
    bool sheet_in_template;
  };
  const Case cases[] = {
      {"inline", DocumentForm::Inline, "/* Search, History and Settings pages */", true},
      {"linked", DocumentForm::Linked, "<link rel=\"stylesheet\" href=\"pages.css\">", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = shell_document(c.form);
    const auto open = doc.find("<template id=\"laterViews\">");
    const auto close = doc.find("</template>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // Tells whether the first occurrence of a text lies within the template. The check for npos is
    // what gives the negative expectations their meaning: a text that is absent would also return
    // false, as npos is never below close, and would otherwise look like one correctly placed
    // outside.
    auto inside = [&](const std::string& text) {
      const auto at = doc.find(text);
      EXPECT_NE(at, std::string::npos) << text;
      return at > open && at < close;
    };
    // These belong to the part that is live at load, so they must be found, but outside the
    // template.
    EXPECT_FALSE(inside("id=\"view-rename\""));
    EXPECT_FALSE(inside("window.__shell = true"));
    EXPECT_FALSE(inside("/* Rename page controller. */"));
    for (const char* later :
         {"id=\"view-search\"", "id=\"view-history\"", "id=\"view-settings\"",
          "/* Search page controller", "/* History page controller", "/* Settings page"}) {
      EXPECT_TRUE(inside(later)) << later;
    }
    EXPECT_EQ(inside(c.later_sheet), c.sheet_in_template);
    // A second or nested template would also make the first end tag, used as close above, the
    // wrong boundary.
    EXPECT_EQ(doc.find("<template", open + 1), std::string::npos) << "one template";
  }
}

// A page's scripts run as one: its files one after the other, in the order
// page_scripts() gives, inside one function, and no other page's code in it.
TEST(ShellDocument, APagesScriptsShareOneFunction) {
  const std::string doc = shell_document(DocumentForm::Inline);
  const std::string open = "<script>\n(function () {\n";
  const std::string close = "})();\n</script>\n";
  // Counts the pages made of more than one file. At least one is required below, since with single
  // files the test would say nothing about joining or order.
  std::size_t several = 0;
  for (const char* page : {"shell", "rename", "search", "history", "settings"}) {
    SCOPED_TRACE(page);
    const auto files = page_scripts(page);
    ASSERT_FALSE(files.empty());
    several += files.size() > 1 ? 1 : 0;
    std::string joined;
    for (const auto& file : files) {
      // The newline after each file has to match how the document joins them, because the
      // comparison is on exact text.
      joined += util::read_file(assets_dir() / file) + "\n";
    }
    // Searching for the wrapper and the joined files as one string proves order and completeness
    // together: a swapped file, a missing one or a foreign line in between breaks the match.
    const auto at = doc.find(open + joined + close);
    EXPECT_NE(at, std::string::npos) << "the page's files, in order, in one function";
  }
  EXPECT_GE(several, 1u) << "a page of several files";
  EXPECT_TRUE(page_scripts("nowhere").empty());
}

// Every sidebar button draws an SVG icon and no text glyph: a glyph missing
// from the main font sends the text engine through every font at start-up.
TEST(ShellDocument, SidebarIconsAreSvg) {
  const std::string doc = shell_document(DocumentForm::Inline);
  const auto start = doc.find("<nav class=\"sidebar\"");
  const auto end = doc.find("</nav>", start);
  // Must stay ahead of the substr call, which throws out_of_range when start is npos.
  ASSERT_NE(start, std::string::npos);
  const std::string nav = doc.substr(start, end - start);
  std::size_t buttons = 0;
  std::size_t icons = 0;
  for (auto at = nav.find("<button"); at != std::string::npos; at = nav.find("<button", at + 1)) {
    ++buttons;
  }
  for (auto at = nav.find("<svg class=\"side-icon\""); at != std::string::npos;
       at = nav.find("<svg class=\"side-icon\"", at + 1)) {
    ++icons;
  }
  // A new sidebar button means raising this number and giving the button its own icon, since the
  // two counts must stay equal.
  EXPECT_EQ(buttons, 7u);
  EXPECT_EQ(icons, buttons);
  for (const char* glyph : {"✎", "⌕", "↺", "⚙", "◉", "▤", "◐"}) {
    EXPECT_EQ(nav.find(glyph), std::string::npos) << glyph;
  }
}

// English and unknown codes both give an empty directive, so no language instruction is added for
// them, and the code is matched without regard to case, as DE shows.
TEST(TextHelpers, Tables) {
  EXPECT_EQ(language_directive("en"), "");
  EXPECT_EQ(language_directive("xx"), "");
  EXPECT_EQ(language_directive("DE").rfind(
                "Write the file name in German: translate the descriptive words into German", 0),
            0u);
  struct Case {
    std::string raw;
    std::string headline;
  };
  // The code decides between the two engine errors: a 500 is told as a problem of the engine, a
  // 404 as a rejection of the file. An empty error still gets a general headline.
  for (const auto& c :
       std::vector<Case>{{"Error code: 500 - boom", "The AI engine hit a snag"},
                         {"Connection refused", "Model server not responding"},
                         {"Error code: 404 - x", "The AI engine rejected this file"},
                         {"a.png: cannot identify image file", "Couldn't read this file"},
                         {"", "Couldn't analyze this file"}}) {
    EXPECT_EQ(humanize_error(c.raw).first, c.headline) << c.raw;
  }
  // The innermost braces are key and value pairs, the next ones form an object and the outer ones
  // the argument list, so this is an array of one failure.
  auto one = summarize_renames_failed(nlohmann::json::array(
      {{{"name", "a.pdf"}, {"error", "[Errno 13] Permission denied: 'a.pdf'"}}}));
  EXPECT_EQ(one.first, "Your system blocked renaming \u2014 1 file unchanged");
  // Failures with different causes still give a single headline: here it counts both files and
  // names the overwrite cause.
  auto two = summarize_renames_failed(
      nlohmann::json::array({{{"error", "refusing to overwrite existing file: x.pdf"}},
                             {{"error", "[Errno 2] No such file or directory"}}}));
  EXPECT_EQ(two.first, "2 files already exist under the new name");
  EXPECT_EQ(summarize_renames_failed(nlohmann::json::array()).first, "");

  auto [t0, m0, d0] = summarize_undo(0, {});
  EXPECT_EQ(t0, "Couldn't undo this rename");
  EXPECT_EQ(m0, "There was nothing to undo.");
  // The total is the number restored plus the number of problems, 3 + 1 = 4. The raw problem text
  // is returned separately as the details, while the message only groups and counts it.
  auto [t1, m1, d1] = summarize_undo(3, {"missing (moved or deleted?): a.pdf"});
  EXPECT_EQ(t1, "Undo partly finished");
  EXPECT_EQ(
      m1,
      "Restored 3 of 4 names.\n\n\u2022 1 could not be found where they were renamed \u2014 the "
      "folder or files may have been moved, renamed, or deleted.");
  EXPECT_EQ(d1, "missing (moved or deleted?): a.pdf");
  EXPECT_EQ(doc_icon(".PDF"), "\U0001F4D5");
  EXPECT_EQ(profile_display_label("auto"), "Smart \u2014 pick per file");
}

// Rename failures are sorted by their error number, not by a piece of its
// text ("[Errno 22]" is no "[Errno 2]"); "no longer where they were" only
// when the file is really gone, else the system's own words.
TEST(TextHelpers, RenameFailuresSayWhatHappened) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json failed;
    std::string head;
    std::string advice; // "" when not checked
  };
  // The two Errno 2 cases differ in the missing flag, and that flag alone moves the headline to
  // "no longer where it was". The disk-full and read-only cases use a meaningless x as their text,
  // so only the numbers 28 and 30 can lead to the right headline.
  const std::vector<Case> cases = {
      {"invalid argument on a FUSE volume",
       json::array(
           {{{"name", "a.pdf"}, {"error", "[Errno 22] Invalid argument: '/media/x/a.pdf'"}}}),
       "1 file could not be renamed",
       "Your system reported: [Errno 22] Invalid argument: '/media/x/a.pdf'"},
      {"no hard links there",
       json::array(
           {{{"name", "a.pdf"}, {"error", "[Errno 38] Function not implemented: '/m/a.pdf'"}},
            {{"name", "b.pdf"}, {"error", "[Errno 38] Function not implemented: '/m/b.pdf'"}}}),
       "2 files could not be renamed",
       "Your system reported: [Errno 38] Function not implemented: '/m/a.pdf' (each file's error "
       "is listed)"},
      {"a missing output folder is not a missing file",
       json::array(
           {{{"name", "a.pdf"}, {"error", "[Errno 2] No such file or directory: '/out1/a.pdf'"}}}),
       "1 file could not be renamed", ""},
      {"the file is really gone",
       json::array({{{"name", "a.pdf"},
                     {"error", "[Errno 2] No such file or directory: '/in/a.pdf'"},
                     {"missing", true}}}),
       "1 file is no longer where it was",
       "They were moved or deleted since the analysis. Re-analyze the folder."},
      {"changed since the analysis",
       json::array(
           {{{"name", "a.pdf"}, {"error", "changed since the analysis \u2014 analyse again"}}}),
       "1 file changed since the analysis", ""},
      {"disk full by number", json::array({{{"error", "[Errno 28] x: 'a'"}}}),
       "The disk is full \u2014 1 file unchanged", ""},
      {"read-only by number", json::array({{{"error", "[Errno 30] x: 'a'"}}}),
       "That folder is read-only \u2014 1 file unchanged", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When several files fail with the system's own words, the advice quotes the first error, here
    // the one for a.pdf, and points to the list for the rest.
    const auto [head, advice] = summarize_renames_failed(c.failed);
    EXPECT_EQ(head, c.head);
    if (!c.advice.empty()) {
      EXPECT_EQ(advice, c.advice);
    }
  }
}

// Gives each test its own AppApi on top of the temporary home from HomeTest. GoogleTest creates a
// new fixture object per test, so settings changed in memory by one test do not reach the next.
class BridgeTest : public testing::HomeTest {
protected:
  void SetUp() override {
    AppApi::Options options;
    options.host = &host_;
    api_ = std::make_unique<AppApi>(options);
  }
  // Changes the live settings in memory, as a page's run options do.
  void change(const std::function<void(config::Settings&)>& fn) { api_->settings()->update(fn); }

  // Declared before api_ on purpose of lifetime: members are destroyed in reverse order, so the
  // API, which was given this object's address, goes first.
  testing::RecordingHost host_;
  std::unique_ptr<AppApi> api_;
};

// Operations are reached by page prefix plus name. The two throwing calls cover both halves: a
// known prefix with an unknown operation, and a known operation without its prefix.
TEST_F(BridgeTest, PrefixedNamesAndUnknownOperations) {
  auto names = api_->names();
  EXPECT_EQ(names.front(), "rename_bootstrap");
  for (const char* name :
       {"rename_example", "rename_save_preset", "search_bootstrap", "history_bootstrap",
        "settings_bootstrap", "settings_set_compact", "settings_model_status"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_THROW(api_->call("rename_nope", nlohmann::json::array()), UnknownOperation);
  EXPECT_THROW(api_->call("bootstrap", nlohmann::json::array()), UnknownOperation);
  // A bridge without a window: no folder from the picker.
  EXPECT_EQ(api_->call("rename_choose_folder", nlohmann::json::array()), "");
}

TEST_F(BridgeTest, RenameBootstrapAndFolderState) {
  write_text(home() / "docs" / "a.pdf", "x");
  // This history entry is what the folder state later counts as one reusable analysis; the file on
  // disk alone would not show that it was analysed.
  api_->history()->index_file((home() / "docs" / "a.pdf").string(), "text", "x", "document", "a",
                              "{}", "s");
  // The remembered folder does not exist, so bootstrap must report an empty folder and a state
  // that is not ok instead of passing on the stale path.
  change([&](config::Settings& s) { s.last_folder = (home() / "gone").string(); });
  Json b = api_->call("rename_bootstrap", nlohmann::json::array());
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) {
    keys.push_back(it.key());
  }
  // The expected names are not in alphabetical order, so this checks the order in which the keys
  // are delivered as well as their presence.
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

  // The tilde must resolve to the temporary home, where docs was created above.
  Json fs_ok = api_->call("rename_folder_state", nlohmann::json::array({"~/docs"}));
  EXPECT_EQ(fs_ok["ok"], true);
  EXPECT_EQ(fs_ok["name"], "docs");
  EXPECT_EQ(fs_ok["reuseLabel"], "Reuse previous analysis (1 file)");

  // The automatic profile has no single pattern, so its example starts with an explanation of the
  // choice. An unknown profile gives an empty string, not an error.
  EXPECT_EQ(api_->call("rename_example", nlohmann::json::array({"auto", "kebab"})),
            "Picks Filing / Product / Descriptive per file  \u00b7  e.g. "
            "2026-03-14_acme-insurance_invoice_car-policy-renewal");
  EXPECT_EQ(api_->call("rename_example", nlohmann::json::array({"nope", "kebab"})), "");
}

TEST_F(BridgeTest, PresetsDefaultsAndOutputs) {
  api_->call("rename_save_preset",
             nlohmann::json::array({{{"name", "invoices"}, {"name_format", "snake"}}}));
  api_->call("rename_save_preset", nlohmann::json::array({{{"name", "Other"}}}));
  // The name is trimmed and compared without case, so this replaces "invoices". The old entry is
  // removed and the new one appended, leaving Other and then Invoices. Nothing is merged: the
  // earlier snake format is gone and name_format comes back empty.
  Json r = api_->call("rename_save_preset",
                      nlohmann::json::array({{{"name", " Invoices "}, {"date_mode", "prefix"}}}));
  EXPECT_EQ(r["message"], "Saved preset \u201cInvoices\u201d.");
  ASSERT_EQ(r["presets"].size(), 2u);
  EXPECT_EQ(r["presets"][1]["name"], "Invoices")
      << "replaced case-insensitively and moved to the end";
  EXPECT_EQ(r["presets"][1]["name_format"], "");
  // A name of spaces is empty after trimming and is refused with a message; the count read from
  // disk below shows that no third preset was stored.
  EXPECT_EQ(api_->call("rename_save_preset", nlohmann::json::array({{{"name", "  "}}}))["message"],
            "Give the preset a name first.");
  EXPECT_EQ(config::Settings::load().naming_presets.size(), 2u);
  EXPECT_EQ(api_->call("rename_delete_preset", nlohmann::json::array({"OTHER"}))["presets"].size(),
            1u);

  // save_defaults writes only the five naming fields, all five of them.
  change([](config::Settings& s) {
    s.name_format = "kebab";
    s.last_folder = "/unsaved/choice";
  });
  Json saved =
      api_->call("rename_save_defaults", nlohmann::json::array({{{"name_format", "snake"}}}));
  EXPECT_EQ(saved["saved"]["name_format"], "snake");
  // Reloading separates what was saved from what is only in memory: the format passed to the call
  // is on disk, while the unsaved last_folder is not.
  config::Settings disk = config::Settings::load();
  EXPECT_EQ(disk.name_format, "snake");
  EXPECT_EQ(disk.default_profile, "generic");
  EXPECT_EQ(disk.last_folder, "");
  // The raw file is read because load() would not reveal a missing key if it fills in a default.
  // The key must be there although the call did not mention it.
  const std::string text = testing::read_text(config::config_path());
  EXPECT_NE(text.find("\"filename_language\""), std::string::npos);

  // The display name of a folder is its last path component, even with a trailing slash, so /a/b/
  // becomes b. The root has no such component and is shown as the slash itself.
  change([](config::Settings& s) {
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
  // Loaded afresh so that the two flags are known to have been written by the operations, not
  // merely changed in the live settings.
  config::Settings disk = config::Settings::load();
  EXPECT_TRUE(disk.onboarded);
  EXPECT_TRUE(disk.compact_list);
  change([](config::Settings& s) { s.model_gguf = "/custom.gguf"; });
  EXPECT_EQ(api_->call("settings_model_status", nlohmann::json::array())["text"],
            "Your model file is missing: /custom.gguf \u2014 choose the files again, or download "
            "the model.");
  testing::write_text(home() / "m" / "own.gguf", "GGUF");
  // The expected sentence is built from home() because the temporary path is not fixed: the status
  // names both files without their folder and gives the folder once.
  change([this](config::Settings& s) {
    s.model_gguf = (home() / "m" / "own.gguf").string();
    s.mmproj_gguf = (home() / "m" / "mmproj-own.gguf").string();
  });
  EXPECT_EQ(api_->call("settings_model_status", nlohmann::json::array())["text"],
            "In use: your own model files, own.gguf with mmproj-own.gguf, in " +
                (home() / "m").string() + ".");
  EXPECT_EQ(api_->call("settings_open_external", nlohmann::json::array({"http://x"}))["message"],
            "Only https links can be opened.");
  // With the update check switched off, the operation still answers normally, and its update field
  // is null.
  change([](config::Settings& s) { s.update_check = false; });
  Json update = api_->call("settings_check_update", nlohmann::json::array());
  EXPECT_TRUE(update["update"].is_null());
}

TEST_F(BridgeTest, PushesAreTaggedAndEmptyPayloadsAreMaps) {
  // The returned function is bound to the host and the page name, so callers pass just an event
  // and a payload. A null payload reaches the host as an empty object, which lets a receiver read
  // fields without a separate check for null.
  PagePushFn push = make_page_push(host_, "rename");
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

// Of the two proposals only the one with a new name becomes a row; the one with an error is left
// out and takes no place in the result. The row carries display values derived from the proposal:
// the document profile gives the filing chip, and the .pdf extension gives the same icon as
// doc_icon.
TEST_F(BridgeTest, WatchedProposalsBecomeRowsForTheSuccessfulOnes) {
  Json rows = api_->rename().add_watched(
      {{.path = "/w/a.pdf", .new_name = "b.pdf", .profile_name = "document"},
       {.path = "/w/c.pdf", .error = "failed", .approved = false}});
  ASSERT_EQ(rows.size(), 1u);
  // Watched rows are full review rows, registered as w1, w2, …
  EXPECT_EQ(rows[0]["id"], "w1");
  EXPECT_EQ(rows[0]["proposed"], "b.pdf");
  EXPECT_EQ(rows[0]["chipLabel"], "filing");
  EXPECT_EQ(rows[0]["icon"], "\U0001F4D5");
}

} // namespace
} // namespace quillet::shell
