/*
 * Tells whether a Windows-family file system could hold a name and, when it could not, why, as
 * text for the user. One test for reserved device names serves both the explanation and the
 * repair, so a base that avoid_reserved_base has changed no longer trips it. For other families
 * both functions let the name through without looking at it.
 */
#include "core/naming/fs_names.h"

#include <algorithm>
#include <cstdio>

#include "core/util/unicode.h"

namespace quillet::naming {

namespace {

const char* const CANT_HOLD = "A USB stick or Windows disk can't hold ";

std::string quoted(std::string_view text) {
  return "\u201c" + std::string(text) + "\u201d";
}

} // namespace

bool is_reserved_device_name(std::string_view name) {
  std::string base = util::to_lower(std::string(name.substr(0, name.find('.'))));
  // Windows ignores trailing spaces before the extension: "con .txt" is CON too.
  while (!base.empty() && base.back() == ' ') {
    base.pop_back();
  }
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") {
    return true;
  }
  // Only the digits 1 to 9 count: "com1.log" is reserved, "com0" and "com10" are not.
  return base.size() == 4 && (base.compare(0, 3, "com") == 0 || base.compare(0, 3, "lpt") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

std::optional<std::string> name_problem_on(util::FsFamily family, std::string_view name) {
  if (family != util::FsFamily::Windows) {
    return std::nullopt;
  }
  for (char c : name) {
    // Where char is signed, the bytes of a UTF-8 character would be negative and pass for control
    // characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", u);
      return std::string(CANT_HOLD) + "a control character (" + code + ") in a name";
    }
    if (std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos) {
      return std::string(CANT_HOLD) + quoted(std::string(1, c)) + " in a name";
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return std::string(CANT_HOLD) + "a name ending in " +
           (name.back() == '.' ? quoted(".") : std::string("a space"));
  }
  if (is_reserved_device_name(name)) {
    const std::string_view base = name.substr(0, name.find('.'));
    return std::string(CANT_HOLD) + quoted(base) + " as a name";
  }
  return std::nullopt;
}

std::string avoid_reserved_base(util::FsFamily family, const std::string& base) {
  if (family != util::FsFamily::Windows || !is_reserved_device_name(base)) {
    return base;
  }
  // After the device name itself: "con.backup" becomes "con_.backup".
  std::size_t end = std::min(base.find('.'), base.size());
  // Spaces stay behind the underscore: "con .txt" becomes "con_ .txt".
  while (end > 0 && base[end - 1] == ' ') {
    --end;
  }
  return base.substr(0, end) + "_" + base.substr(end);
}

} // namespace quillet::naming
