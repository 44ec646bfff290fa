#pragma once
// The product's name, tagline and colour palettes, and the CSS custom
// properties generated from them.

#include <string>
#include <utility>
#include <vector>

#include "core/config/version.h"

namespace quillet::shell {

inline constexpr const char* APP_NAME = config::APP_NAME;
inline constexpr const char* TAGLINE = "Names your files by what's inside.";

using Palette = std::vector<std::pair<std::string, std::string>>; // token → "#rrggbb"
extern const Palette PALETTE;                                     // light, 37 tokens
extern const Palette DARK;                                        // dark, 37 tokens

// The light value of a token ("" when unknown).
std::string light_token(const std::string& name);

// Four blocks: :root (light), the dark media block, [data-theme="dark"],
// [data-theme="light"]; tokens sorted by name; no trailing line feed.
std::string css_vars();

} // namespace quillet::shell
