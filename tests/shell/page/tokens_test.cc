// The design tokens: every text colour the pages put on a background reads
// at 4.5:1 or better, in both palettes, and the style sheet they make.

#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "shell/page/tokens.h"

namespace quillet::shell {
namespace {

double channel(int value) {
  const double c = value / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Relative luminance of "#rrggbb".
double luminance(const std::string& hex) {
  const int r = std::stoi(hex.substr(1, 2), nullptr, 16);
  const int g = std::stoi(hex.substr(3, 2), nullptr, 16);
  const int b = std::stoi(hex.substr(5, 2), nullptr, 16);
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

double contrast(const std::string& a, const std::string& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A palette as the page sees it: a token missing from the dark palette
// keeps its light value.
std::map<std::string, std::string> resolved(const Palette& palette) {
  std::map<std::string, std::string> out(PALETTE.begin(), PALETTE.end());
  for (const auto& [k, v] : palette) {
    out[k] = v;
  }
  return out;
}

TEST(TokenContrast, KnownValues) {
  EXPECT_NEAR(contrast("#000000", "#ffffff"), 21.0, 1e-9);
  EXPECT_NEAR(contrast("#ffffff", "#ffffff"), 1.0, 1e-9);
  EXPECT_NEAR(contrast("#ffffff", "#e7ebf2"), 1.20, 0.01) << "the old dark toast";
}

TEST(TokenContrast, EveryTextPairInBothThemes) {
  // (text token, background token) as the style sheets pair them. Disabled
  // controls are left out on purpose: inactive controls are not required to
  // meet the text contrast, and they must look inactive.
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"text", "bg"},
      {"text", "surface"},
      {"text", "hover"},
      {"text", "brand_soft"},
      {"text", "selected_soft"},
      {"text", "match_soft"},
      {"text", "thumb_bg"},
      {"text_muted", "bg"},
      {"text_muted", "surface"},
      {"text_muted", "hover"},
      {"text_muted", "brand_soft"},
      {"text_faint", "bg"},
      {"text_faint", "surface"},
      {"on_brand", "brand"},
      {"on_brand", "brand_hover"},
      {"brand", "surface"},
      {"brand", "bg"},
      {"brand_hover", "brand_soft"},
      {"brand_hover", "selected_soft"},
      {"chip_text", "chip_soft"},
      {"ok_text", "ok_soft"},
      {"ok_text", "surface"},
      {"warn_text", "warn_soft"},
      {"warn_text", "surface"},
      {"down_text", "down_soft"},
      {"down_text", "surface"},
      {"toast_text", "toast_bg"},
  };
  for (const auto& [name, palette] :
       std::vector<std::pair<const char*, const Palette*>>{{"light", &PALETTE}, {"dark", &DARK}}) {
    const auto colours = resolved(*palette);
    for (const auto& [fg, bg] : pairs) {
      SCOPED_TRACE(std::string(name) + ": " + fg + " on " + bg);
      ASSERT_TRUE(colours.count(fg) && colours.count(bg));
      EXPECT_GE(contrast(colours.at(fg), colours.at(bg)), 4.5)
          << colours.at(fg) << " on " << colours.at(bg);
    }
  }
}

// Lines that tell a control or a state apart (a field's outline, the
// current row's and the current folder's marker) against every background
// they are drawn on: 3:1 or better.
TEST(TokenContrast, EveryLinePairInBothThemes) {
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"field_border", "surface"},
      {"field_border", "bg"},
      {"field_border", "hover"},
      {"brand", "surface"},
      {"brand", "bg"},
      {"brand", "selected_soft"},
      {"brand", "brand_soft"},
      {"text_muted", "thumb_bg"},
  };
  for (const auto& [name, palette] :
       std::vector<std::pair<const char*, const Palette*>>{{"light", &PALETTE}, {"dark", &DARK}}) {
    const auto colours = resolved(*palette);
    for (const auto& [line, bg] : pairs) {
      SCOPED_TRACE(std::string(name) + ": " + line + " on " + bg);
      ASSERT_TRUE(colours.count(line) && colours.count(bg));
      EXPECT_GE(contrast(colours.at(line), colours.at(bg)), 3.0)
          << colours.at(line) << " on " << colours.at(bg);
    }
  }
}

TEST(TokenContrast, BothPalettesDefineTheSameTokens) {
  auto light = resolved(PALETTE);
  for (const auto& [k, v] : DARK) {
    EXPECT_TRUE(light.count(k)) << k;
  }
  EXPECT_EQ(PALETTE.size(), DARK.size()) << "the toast text has a dark value too";
}

TEST(Tokens, CssVarsBlocks) {
  const std::string css = css_vars();
  EXPECT_EQ(css.substr(0, 25), ":root {\n  --bg: #f5f7fb;\n");
  EXPECT_NE(css.back(), '\n');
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
  ASSERT_LT(media, forced_dark);
  ASSERT_LT(forced_dark, forced_light);
  EXPECT_EQ(count_in(0, media), 38);
  EXPECT_EQ(count_in(forced_dark, forced_light), 38);
  EXPECT_EQ(count_in(forced_light, css.size()), 38);
  EXPECT_NE(css.find("    --brand: #6f97ff;"), std::string::npos)
      << "indented inside the media block";
  EXPECT_NE(css.find("  --border_strong: #d5dbe6;"), std::string::npos) << "underscores stay";
  EXPECT_EQ(css.find("\n\n\n"), std::string::npos);
  EXPECT_LT(css.find("--bg:"), css.find("--border:")) << "sorted by name";
}

} // namespace
} // namespace quillet::shell
