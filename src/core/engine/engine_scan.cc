// Folder scans: the candidate files of a folder (or its tree) and the
// skipped ones counted by extension.

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fnmatch.h>
#include <memory>

#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/extract/extensions.h"
#include "core/util/fs_ops.h"

namespace quillet::engine {

namespace fs = std::filesystem;
using detail::file_name;
using detail::log;

ScanResult scan_folder(const std::string& folder, const std::string& pattern, bool recursive) {
  struct Entry {
    std::string path;
    // The listing itself says this is a regular file and no link: no need
    // to ask the file system again (two calls per file in a large folder).
    bool plain_file;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      std::error_code type_ec;
      const bool plain =
          !entry.is_symlink(type_ec) && !type_ec && entry.is_regular_file(type_ec) && !type_ec;
      entries.push_back({entry.path().string(), plain});
    }
  };
  if (recursive) {
    // Links to folders are not followed, so a link loop cannot trap the walk.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      throw util::OsError(ec.value(), folder);
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        throw util::OsError(ec.value(), folder);
      }
      consider(*it);
    }
  } else {
    // Read straight from the directory: a path object per entry costs more
    // than the system call in a folder of tens of thousands of files.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      throw util::OsError(errno, folder);
    }
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) {
          throw util::OsError(errno, folder);
        }
        break;
      }
      // ".", ".." and hidden files are never candidates.
      if (d->d_name[0] != '.' && ::fnmatch(pattern.c_str(), d->d_name, 0) == 0) {
        entries.push_back({prefix + d->d_name, d->d_type == DT_REG});
      }
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  ScanResult result;
  const auto& supported = extract::supported_exts();
  for (auto& [path, plain_file] : entries) {
    const std::string name = file_name(path);
    if (name.empty() || name[0] == '.') {
      continue;
    }
    if (!plain_file) {
      std::error_code type_ec;
      if (!fs::is_regular_file(path, type_ec)) {
        continue;
      }
      if (!util::link_stays_inside(path, folder)) {
        // A link to /etc/passwd dropped in a folder must not be read, sent to
        // the model and indexed as if it were one of the folder's files.
        log()->debug("skipping {}: its link points outside the folder", path);
        continue;
      }
    }
    const std::string ext = extract::file_extension(name);
    if (supported.count(ext)) {
      result.files.push_back(std::move(path));
      continue;
    }
    const std::string key = ext.empty() ? "no extension" : ext;
    auto it = std::find_if(result.skipped.begin(), result.skipped.end(),
                           [&](const auto& p) { return p.first == key; });
    if (it == result.skipped.end()) {
      result.skipped.emplace_back(key, 1);
    } else {
      ++it->second;
    }
  }
  return result;
}

std::vector<std::string> scan_files(const std::string& folder, const std::string& pattern,
                                    bool recursive) {
  return scan_folder(folder, pattern, recursive).files;
}

} // namespace quillet::engine
