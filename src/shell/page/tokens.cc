/*
 * Holds the light and dark colour tables and renders them as CSS custom properties. css_vars sends
 * each table through block twice, once for the system's preference and once for a theme set in
 * data-theme on the root element. Both tables need the same token names, since a token left out of
 * the dark one would keep its light value in dark mode.
 */
#include "shell/page/tokens.h"

#include <algorithm>
#include <sstream>

namespace quillet::shell {

// The name becomes the CSS property as it stands, so "border_strong" is read in a style sheet as
// var(--border_strong). Renaming a token here means renaming each use of it.
const Palette PALETTE = {
    {"bg", "#f5f7fb"},
    {"surface", "#ffffff"},
    {"border", "#e6eaf1"},
    {"border_strong", "#d5dbe6"},
    // The outline of a text field, a select box or the current row's marker
    // against the surface, the page and a hovered row: 3:1 or better.
    {"field_border", "#7d8799"},
    {"hover", "#eef2f9"},
    {"text", "#1b2331"},
    {"text_muted", "#596373"},
    {"text_faint", "#656f80"},
    {"brand", "#2f65f4"},
    {"on_brand", "#ffffff"},
    {"brand_hover", "#2f5ad6"},
    {"brand_soft", "#e9f0ff"},
    {"brand_disabled", "#bcd0f8"},
    {"chip_soft", "#f3eefb"},
    {"chip_border", "#c9b8e8"},
    {"chip_text", "#5b3d8f"},
    {"thumb_bg", "#eef1f6"},
    {"selected_soft", "#eef4ff"},
    {"selected_border", "#a9c6f7"},
    {"match_soft", "#fff6e0"},
    {"match_border", "#f0d477"},
    {"success_line", "#2fa15a"},
    {"danger", "#e0483a"},
    {"danger_soft", "#fdeceb"},
    {"ok_text", "#1e7e42"},
    {"ok_soft", "#e9f7ef"},
    {"ok_border", "#bfe6cd"},
    {"warn_text", "#9a6700"},
    {"warn_soft", "#fff6e0"},
    {"warn_border", "#ecd9a9"},
    {"down_text", "#c0392b"},
    {"down_soft", "#fdecea"},
    {"down_border", "#f0c4bf"},
    {"disabled_text", "#9aa6ba"},
    {"disabled_bg", "#f2f5f9"},
    {"toast_bg", "#232a36"},
    {"toast_text", "#ffffff"},
};

const Palette DARK = {
    {"bg", "#15181e"},
    {"surface", "#1d212a"},
    {"border", "#2b313d"},
    {"border_strong", "#3a4250"},
    {"field_border", "#737d90"},
    {"hover", "#252b36"},
    {"text", "#e7ebf2"},
    {"text_muted", "#a2adbe"},
    {"text_faint", "#8590a2"},
    {"brand", "#6f97ff"},
    {"on_brand", "#15181e"},
    {"brand_hover", "#87a9ff"},
    {"brand_soft", "#1e2a45"},
    {"brand_disabled", "#3a4a6e"},
    {"chip_soft", "#2a2438"},
    {"chip_border", "#4d3f73"},
    {"chip_text", "#c5b3ea"},
    {"thumb_bg", "#252b36"},
    {"selected_soft", "#1e2a45"},
    {"selected_border", "#3f5c9e"},
    {"match_soft", "#3a3018"},
    {"match_border", "#7a6520"},
    {"success_line", "#4bbd7a"},
    {"danger", "#ff7a6d"},
    {"danger_soft", "#3a201d"},
    {"ok_text", "#6cd695"},
    {"ok_soft", "#1c2f24"},
    {"ok_border", "#2f5a41"},
    {"warn_text", "#e8be5e"},
    {"warn_soft", "#332a16"},
    {"warn_border", "#5e4d22"},
    {"down_text", "#ff8a7d"},
    {"down_soft", "#33201e"},
    {"down_border", "#5e2f2a"},
    {"disabled_text", "#6b7688"},
    {"disabled_bg", "#212630"},
    {"toast_bg", "#e7ebf2"},
    // The dark toast is light, so its text must be dark: the light palette's
    // white on it could hardly be read.
    {"toast_text", "#15181e"},
};

namespace {

std::string block(const std::string& selector, const Palette& palette) {
  // Sorting a copy makes the output independent of the order in the table, which can then be
  // grouped by use.
  Palette sorted = palette;
  std::sort(sorted.begin(), sorted.end());
  std::string out = selector + " {\n";
  bool first = true;
  for (const auto& [name, value] : sorted) {
    // Only values that start with "#" are written; an empty one is caught first, before its first
    // character is read.
    if (value.empty() || value[0] != '#') {
      continue;
    }
    // The line feed goes before each line but the first, and the closing "\n}" ends the last one.
    // A pair bg, #f5f7fb gives "  --bg: #f5f7fb;".
    out += (first ? "" : "\n") + std::string("  --") + name + ": " + value + ";";
    first = false;
  }
  return out + "\n}";
}

} // namespace

std::string light_token(const std::string& name) {
  for (const auto& [k, v] : PALETTE) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

std::string css_vars() {
  std::string media = "@media (prefers-color-scheme: dark) {\n";
  // The dark block is read back line by line to indent it two more spaces inside the media rule.
  // getline drops the line feeds, so each line gets its own again.
  std::istringstream dark(block(":root", DARK));
  for (std::string line; std::getline(dark, line);) {
    media += "  " + line + "\n";
  }
  media += "}";
  // The order matters: the media rule's :root has the same specificity as the first block and wins
  // only by coming later. The [data-theme] selectors are more specific, so a chosen theme beats
  // the system's preference either way.
  return block(":root", PALETTE) + "\n\n" + media + "\n\n" +
         block(":root[data-theme=\"dark\"]", DARK) + "\n\n" +
         block(":root[data-theme=\"light\"]", PALETTE);
}

} // namespace quillet::shell
