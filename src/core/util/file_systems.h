#pragma once
// Which kind of file system a folder lives on, asked once per folder: some
// (USB sticks and memory cards, Windows disks, network shares) refuse names
// that Linux file systems hold.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quillet::util {

enum class FsFamily {
  Posix,   // holds any name but "/" and NUL
  Windows, // vfat, exFAT, NTFS (ntfs, ntfs3 or ntfs-3g), SMB/CIFS shares
};

// Test seam: how a folder's file system is asked. Tests swap these to play
// mounts the machine does not have. Swap only while nothing asks.
struct FsProbe {
  // statfs(2)'s f_type for `path`; nullopt when it fails.
  std::function<std::optional<long>(const std::string& path)> statfs_type;
  // The text of /proc/self/mountinfo; "" when it cannot be read.
  std::function<std::string()> mountinfo;
};
FsProbe& fs_probe();

// The file system type of the mount holding `path` (an absolute, resolved
// path) by the mountinfo text: the type of the longest mount point above it,
// "" when none is.
std::string mount_type_of(const std::string& mountinfo, const std::string& path);

// The family of a file system by its statfs type, and for a FUSE mount by its
// mount type in `mountinfo` ("fuseblk" for ntfs-3g and exfat-fuse).
FsFamily family_of(long f_type, const std::string& mount_type);

// Remembers each folder's family once asked. A folder not made yet is asked
// by its nearest existing parent. Thread-safe.
class FolderFileSystems {
public:
  FsFamily family(const std::string& folder);

private:
  std::mutex lock_;
  std::map<std::string, FsFamily> known_;
};

} // namespace quillet::util
