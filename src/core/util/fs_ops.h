#pragma once
// File-system operations and the error texts other code sorts failures by.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet::util {

// An operating-system failure; what() reads "[Errno N] <strerror text>: '<path>'".
class OsError : public std::runtime_error {
public:
  OsError(int err, const std::string& path);
  int error_number() const { return err_; }

private:
  int err_;
};

// Refusal to replace a different existing file.
class FileExistsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "[Errno N] <strerror text>: '<path>'".
std::string os_error_text(int err, const std::string& path);

// Reads a whole file; throws OsError.
std::string read_file(const std::filesystem::path& path);

// Writes `content` to `path` through a temporary file in the same folder and an
// atomic rename; the file gets `mode` (default 0600, it may hold secrets).
// Creates missing parent folders. Throws OsError; never leaves a partial file.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0600);

// True when both paths resolve to the same device and inode; false on any error.
bool same_file_object(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames or moves `src` to `dst` without ever replacing a different file:
// renameat2(RENAME_NOREPLACE), the same-object case allowed (a case-only
// rename on a case-insensitive volume), and across devices a copy of data,
// mode and times that is published without replacing anything before the
// source is deleted. Throws FileExistsError ("refusing to overwrite existing
// file: {name}") or OsError.
void rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst);

} // namespace quillet::util
