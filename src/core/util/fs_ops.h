#pragma once
// File-system operations and the error texts other code sorts failures by.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::util {

// An operating-system failure; what() reads "[Errno N] <strerror text>: '<path>'".
class OsError : public std::runtime_error {
public:
  OsError(int err, const std::string& path);
  // With a note after the path: "[Errno N] <strerror text>: '<path>' (<note>)".
  OsError(int err, const std::string& path, const std::string& note);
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

// The longest file name, in bytes, that ext4, Btrfs and XFS accept.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// Creates `dir` and its missing parents (mode by the umask, as the user's
// own folders) and returns the folders it made, parents first: those an
// undo may remove again once they are empty. Throws OsError.
std::vector<std::string> make_folders(const std::filesystem::path& dir);

// Reads a whole file; throws OsError.
std::string read_file(const std::filesystem::path& path);

// Creates `dir` and its missing parents with mode 0700 (folders that exist
// keep their mode). Throws OsError.
void create_private_directories(const std::filesystem::path& dir);

// Writes `content` to `path` through a temporary file in the same folder and an
// atomic rename; the file gets `mode` (default 0600, it may hold secrets).
// Creates missing parent folders owner-only (0700). Throws OsError; never
// leaves a partial file.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       unsigned mode = 0600);

// What tells one file from another at a path: its device and inode, size
// and modification time, read with lstat (a link is itself, not its target).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the entry at `path`; nullopt when there is none or it cannot
// be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// True when both directory entries are the same device and inode, compared
// with lstat: a symbolic link is never the same object as its target. False
// on any error.
bool same_file_object(const std::filesystem::path& a, const std::filesystem::path& b);

// False when `path` is a symbolic link whose final target lies outside
// `folder` or cannot be resolved; true for every other entry. Scans use it
// so a link planted in a folder cannot make them read files elsewhere.
bool link_stays_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Renames or moves `src` to `dst` without ever replacing a different file:
// renameat2(RENAME_NOREPLACE), the same-object case allowed (a case-only
// rename on a case-insensitive volume), and across devices a copy of data,
// mode and times that is published without replacing anything before the
// source is deleted (a symbolic link moves as a link, never as a copy of
// what it points at). Where the file system lacks the no-replace flag (NFS,
// eCryptfs, some FUSE file systems answer EINVAL) a hard link and an unlink
// stand in, which fail just as atomically when the name is taken; where
// neither works the rename is refused rather than risked. Throws
// FileExistsError ("refusing to overwrite existing file: {name}") or OsError,
// which names the source when it is missing and the destination otherwise.
// `on_temporary`, when given, is called with the path of the hidden copy a
// move across devices makes next to `dst`, once that name is reserved and
// before any data is written, so a caller can journal it; when it throws the
// copy is removed and the move fails with its exception.
using TemporaryNote = std::function<void(const std::filesystem::path&)>;
void rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const TemporaryNote& on_temporary = {});

// The name part a move across devices gives its hidden temporary copy
// (".NAME.quillet-move-XXXXXX").
inline constexpr const char* MOVE_TEMPORARY_TAG = ".quillet-move-";

// Test seam: the system calls rename_no_replace is built on. Tests swap them
// to play file systems without the no-replace flag or without hard links,
// or to stop a copy across devices part-way. Swap only while no rename runs.
struct RenameCalls {
  int (*renameat2)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                   unsigned int flags);
  int (*link)(const char* oldpath, const char* newpath);
  ssize_t (*write)(int fd, const void* buf, std::size_t count); // the copy's writes
};
RenameCalls& rename_calls();

} // namespace quillet::util
