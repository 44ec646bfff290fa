#include "core/config/never_analyse.h"

#include <fnmatch.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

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

namespace fs = std::filesystem;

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

// One spelling for comparing: a decomposed "é" and a composed one are the
// same letter, and "Ä" is "ä" in any locale (fnmatch's own case folding
// knows ASCII only in the C locale that quillet-cli and the watch run in).
std::string folded(std::string_view text) {
  return util::nfc(util::case_fold(util::nfc(text)));
}

// `path` with links resolved in every folder that exists, the rest as
// written; the text itself when nothing resolves.
std::string real_path(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec || real.empty()) {
    return path;
  }
  std::string out = real.string();
  if (path.size() > 1 && path.back() == '/' && out.back() != '/') {
    out += '/'; // a folder written with its trailing slash keeps it
  }
  return out;
}

// The part of a path glob before its first wildcard, cut at a "/" (the
// whole of a glob without one): the folder it names literally, whose links
// can be resolved.
std::size_t literal_folder_end(const std::string& glob) {
  const std::size_t wild = glob.find_first_of("*?[\\");
  if (wild == std::string::npos) {
    return glob.size();
  }
  const std::size_t slash = glob.rfind('/', wild);
  return slash == std::string::npos ? 0 : slash;
}

bool glob_matches(const std::string& glob, const std::string& path) {
  // Without FNM_PATHNAME a "*" crosses "/", which is what "**" means to
  // the user; a folder pattern also covers everything below the folder.
  return ::fnmatch(glob.c_str(), path.c_str(), 0) == 0 ||
         (glob.back() != '*' &&
          ::fnmatch((glob + (glob.back() == '/' ? "*" : "/*")).c_str(), path.c_str(), 0) == 0);
}

} // namespace

std::optional<std::string> never_analyse_match(const StringList& patterns,
                                               const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = folded(slash == std::string::npos ? path : path.substr(slash + 1));
  // The file as named and as it really lies: a folder reached through a
  // link (or a home that is one) must not slip past a pattern.
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> home;
  for (const auto& raw : patterns) {
    const std::string pattern = util::trim(raw);
    if (pattern.empty()) {
      continue;
    }
    if (pattern.find('/') == std::string::npos) {
      if (::fnmatch(folded(pattern).c_str(), name.c_str(), 0) == 0) {
        return raw;
      }
      continue;
    }
    if (!paths) {
      paths.emplace();
      paths->push_back(folded(path));
      if (slash != std::string::npos && slash > 0) {
        const std::string real = folded(real_path(path.substr(0, slash)) + path.substr(slash));
        if (real != paths->front()) {
          paths->push_back(real);
        }
      }
    }
    std::string glob = pattern;
    if (glob.rfind("~/", 0) == 0) {
      if (!home) {
        home = home_folder();
      }
      glob = *home + glob.substr(1);
    }
    std::vector<std::string> globs = {folded(glob)};
    if (const std::size_t end = literal_folder_end(glob); end > 0) {
      const std::string real = folded(real_path(glob.substr(0, end)) + glob.substr(end));
      if (real != globs.front()) {
        globs.push_back(real);
      }
    }
    for (const auto& g : globs) {
      for (const auto& p : *paths) {
        if (glob_matches(g, p)) {
          return raw;
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> never_analyse_problem(const std::string& raw) {
  const std::string pattern = util::trim(raw);
  if (pattern.find('/') == std::string::npos || pattern.front() == '/' ||
      pattern.rfind("~/", 0) == 0 || pattern.front() == '*') {
    return std::nullopt;
  }
  return "\u201c" + pattern + "\u201d names a folder but starts with neither / nor ~/ \u2014 " +
         "write it as ~/" + pattern + " or /full/path/**";
}

std::string never_analysed_reason(const std::string& pattern) {
  return "Never analysed \u2014 matches \u201c" + util::trim(pattern) + "\u201d in Settings";
}

} // namespace quillet::config
