// The one window document assembled from the page assets: how each page's
// <main> is lifted into a view, what waits in the template, the sidebar icons.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/fs_ops.h"
#include "shell/page/shell_document.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

TEST(ShellDocument, LiftingRules) {
  struct Case {
    const char* name;
    std::string html;
    bool first;
    std::string expected;
  };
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
  try {
    lift_view("search", "<body>no main here</body>", false);
    FAIL();
  } catch (const ShellDocumentError& e) {
    EXPECT_STREQ(e.what(), "no <main> found in the search page");
  }
}

TEST(ShellDocument, AssembledFromTheAssets) {
  const std::string doc = shell_document(DocumentForm::Inline);
  EXPECT_EQ(doc.rfind("<!doctype html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(doc.find("<title>Quillet</title>"), std::string::npos);
  EXPECT_NE(doc.find("Content-Security-Policy"), std::string::npos);
  EXPECT_NE(doc.find("<main class=\"view rename-page\""), std::string::npos);
  EXPECT_NE(doc.find("id=\"view-rename\" data-view=\"rename\">"), std::string::npos);
  for (const char* page : {"search", "history", "settings"}) {
    EXPECT_NE(doc.find(std::string("id=\"view-") + page + "\" data-view=\"" + page + "\" hidden>"),
              std::string::npos)
        << page;
  }
  EXPECT_LT(doc.find("window.__shell = true"), doc.find("/* Rename page controller. */"));
  EXPECT_NE(doc.find("\n(function () {\n/* The shell"), std::string::npos);
  EXPECT_EQ(doc.find("<script src="), std::string::npos)
      << "stand-alone script tags are not lifted";
  EXPECT_NE(doc.find(".view[hidden] { display: none !important; }"), std::string::npos);

  const std::string linked = shell_document(DocumentForm::Linked);
  EXPECT_NE(linked.find("<link rel=\"stylesheet\" href=\"tokens.css\">"), std::string::npos);
  EXPECT_EQ(linked.find("--bg: #f5f7fb"), std::string::npos);
  // The linked sheets must be allowed by the document's own policy, the inline
  // form allows no sheet from anywhere.
  EXPECT_NE(linked.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(doc.find("style-src 'self'"), std::string::npos);

  test_support::TempHome home;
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
    auto inside = [&](const std::string& text) {
      const auto at = doc.find(text);
      EXPECT_NE(at, std::string::npos) << text;
      return at > open && at < close;
    };
    EXPECT_FALSE(inside("id=\"view-rename\""));
    EXPECT_FALSE(inside("window.__shell = true"));
    EXPECT_FALSE(inside("/* Rename page controller. */"));
    for (const char* later :
         {"id=\"view-search\"", "id=\"view-history\"", "id=\"view-settings\"",
          "/* Search page controller", "/* History page controller", "/* Settings page"}) {
      EXPECT_TRUE(inside(later)) << later;
    }
    EXPECT_EQ(inside(c.later_sheet), c.sheet_in_template);
    EXPECT_EQ(doc.find("<template", open + 1), std::string::npos) << "one template";
  }
}

// A page's scripts run as one: its files one after the other, in the order
// page_scripts() gives, inside one function, and no other page's code in it.
TEST(ShellDocument, APagesScriptsShareOneFunction) {
  const std::string doc = shell_document(DocumentForm::Inline);
  const std::string open = "<script>\n(function () {\n";
  const std::string close = "})();\n</script>\n";
  std::size_t several = 0;
  for (const char* page : {"shell", "rename", "search", "history", "settings"}) {
    SCOPED_TRACE(page);
    const auto files = page_scripts(page);
    ASSERT_FALSE(files.empty());
    several += files.size() > 1 ? 1 : 0;
    std::string joined;
    for (const auto& file : files) {
      joined += util::read_file(assets_dir() / file) + "\n";
    }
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
  EXPECT_EQ(buttons, 7u);
  EXPECT_EQ(icons, buttons);
  for (const char* glyph : {"✎", "⌕", "↺", "⚙", "◉", "▤", "◐"}) {
    EXPECT_EQ(nav.find(glyph), std::string::npos) << glyph;
  }
}

} // namespace
} // namespace quillet::shell
