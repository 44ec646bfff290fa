#pragma once
// Path texts taken apart without asking the file system.

#include <filesystem>
#include <string>

namespace quillet::util {

// The last part of `path`, trailing slashes ignored: "/a/b/" gives "b". A
// path with no such part ("", "/") is returned as it is. Pure.
inline std::string last_component(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  std::string name = std::filesystem::path(trimmed).filename().string();
  return name.empty() ? path : name;
}

} // namespace quillet::util
