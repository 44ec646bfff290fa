/*
 * Reads, writes and removes extended attributes by path, turning failed system calls into OsError,
 * except that a missing attribute is a normal result. Both get_xattr() and set_xattr() first pass
 * refuse_if_played(), which can make one folder act as if its file system had no attributes. That
 * folder is process-wide state, set and cleared by NoXattrsUnder under refused_lock.
 */
#include "core/util/xattrs.h"

#include <cerrno>
#include <mutex>
#include <sys/xattr.h>
#include <vector>

#include "core/util/fs_ops.h"

namespace quillet::util {

namespace {

std::mutex refused_lock; // guards refused_folder
std::string refused_folder;

void refuse_if_played(const std::string& path) {
  std::lock_guard lock(refused_lock);
  // The added slash keeps siblings out: with "/a/b" refused, "/a/b/c" throws but "/a/bc" does not,
  // nor does "/a/b" itself.
  if (!refused_folder.empty() && path.rfind(refused_folder + "/", 0) == 0) {
    throw OsError(ENOTSUP, path);
  }
}

} // namespace

bool xattrs_unsupported(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP;
}

std::optional<std::string> get_xattr(const std::string& path, const std::string& name) {
  refuse_if_played(path);
  // The value may grow between asking its size and reading it: ask again.
  for (;;) {
    const ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) {
        return std::nullopt;
      }
      throw OsError(errno, path);
    }
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) {
      if (errno == ERANGE) {
        continue;
      }
      if (errno == ENODATA) {
        return std::nullopt;
      }
      throw OsError(errno, path);
    }
    // The value may have shrunk since it was measured, so the length comes from the second call.
    return std::string(value.data(), static_cast<std::size_t>(got));
  }
}

void set_xattr(const std::string& path, const std::string& name,
               const std::optional<std::string>& value) {
  refuse_if_played(path);
  if (!value) {
    if (::removexattr(path.c_str(), name.c_str()) != 0 && errno != ENODATA) {
      throw OsError(errno, path);
    }
    return;
  }
  // Flags of 0 create the attribute or replace it, whichever applies.
  if (::setxattr(path.c_str(), name.c_str(), value->data(), value->size(), 0) != 0) {
    throw OsError(errno, path);
  }
}

NoXattrsUnder::NoXattrsUnder(const std::string& folder) {
  std::lock_guard lock(refused_lock);
  refused_folder = folder;
}

NoXattrsUnder::~NoXattrsUnder() {
  std::lock_guard lock(refused_lock);
  refused_folder.clear();
}

} // namespace quillet::util
