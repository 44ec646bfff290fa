#pragma once
// Extended attributes of files: the freedesktop tags (`user.xdg.tags`) and
// description (`user.xdg.comment`) file managers show.

#include <optional>
#include <string>

namespace quillet::util {

inline constexpr const char* XDG_TAGS = "user.xdg.tags";
inline constexpr const char* XDG_COMMENT = "user.xdg.comment";

// The value of attribute `name` of `path`, nullopt when the file has none.
// Throws OsError (ENOTSUP: the file system holds no extended attributes).
std::optional<std::string> get_xattr(const std::string& path, const std::string& name);

// Sets attribute `name` of `path` to `value`, or removes it for nullopt (an
// absent one is no error). Throws OsError as get_xattr does.
void set_xattr(const std::string& path, const std::string& name,
               const std::optional<std::string>& value);

// True for an error number that says the file system keeps no extended
// attributes (of the user namespace) at all.
bool xattrs_unsupported(int err);

// While it lives, the files under `folder` behave as on a file system
// without extended attributes: every call above fails there with ENOTSUP.
// For tests, where every file system at hand holds them; one at a time.
class NoXattrsUnder {
public:
  explicit NoXattrsUnder(const std::string& folder);
  ~NoXattrsUnder();
  NoXattrsUnder(const NoXattrsUnder&) = delete;
  NoXattrsUnder& operator=(const NoXattrsUnder&) = delete;
};

} // namespace quillet::util
