/*
 * Tests a path against a list of glob patterns and returns the first that matches, and supplies
 * the default list and the sentence that explains a match. Patterns are tried in list order, and a
 * slash in the pattern decides whether the file name or the whole path is compared. Nothing but
 * the constant default list is kept between calls, so a changed HOME takes effect at the next one.
 */
#include "core/config/never_analyse.h"

#include <fnmatch.h>

#include <cstdlib>

#include "core/util/unicode.h"

namespace quillet::config {

const StringList& default_never_analyse() {
  static const StringList defaults = {
      "*.kdbx", "*.kdb",        "*.keychain",    "*.keychain-db", "*.psafe3",
      "*.p12",  "*.pfx",        "*.jks",         "*.keystore",    "*.pem",
      "*.key",  "id_rsa*",      "id_dsa*",       "id_ed25519*",   "id_ecdsa*",
      "*.gpg",  "*secret*.asc", "*private*.asc", "wallet.dat",
  };
  return defaults;
}

namespace {

std::string home_folder() {
  const char* home = std::getenv("HOME");
  std::string out = home ? home : "";
  // Turns "/home/user/" into "/home/user", so that appending "/..." gives a single slash; the size
  // test keeps a bare "/".
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

} // namespace

std::optional<std::string> never_analyse_match(const StringList& patterns,
                                               const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string home;
  for (const auto& raw : patterns) {
    const std::string pattern = util::trim(raw);
    if (pattern.empty()) {
      continue;
    }
    if (pattern.find('/') == std::string::npos) {
      if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) {
        return raw;
      }
      continue;
    }
    std::string glob = pattern;
    if (glob.rfind("~/", 0) == 0) {
      if (home.empty()) {
        home = home_folder();
      }
      // Only the "~" is dropped and its slash stays: with HOME at /home/user, "~/Private" becomes
      // "/home/user/Private".
      glob = home + glob.substr(1);
    }
    // Without FNM_PATHNAME a "*" crosses "/", which is what "**" means to
    // the user; a folder pattern also covers everything below the folder.
    if (::fnmatch(glob.c_str(), path.c_str(), FNM_CASEFOLD) == 0 ||
        (glob.back() != '*' && ::fnmatch((glob + (glob.back() == '/' ? "*" : "/*")).c_str(),
                                         path.c_str(), FNM_CASEFOLD) == 0)) {
      return raw;
    }
  }
  return std::nullopt;
}

std::string never_analysed_reason(const std::string& pattern) {
  return "Never analysed \u2014 matches \u201c" + util::trim(pattern) + "\u201d in Settings";
}

} // namespace quillet::config
