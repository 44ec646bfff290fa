#include "core/util/file_systems.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/statfs.h>
#include <vector>

namespace quillet::util {

namespace fs = std::filesystem;

namespace {

// The statfs magic numbers of the file systems that refuse Windows-reserved
// names (linux/magic.h and the file systems' own sources).
constexpr unsigned long MSDOS_MAGIC = 0x4d44;
constexpr unsigned long EXFAT_MAGIC = 0x2011BAB0;
constexpr unsigned long NTFS_MAGIC = 0x5346544e;  // the old ntfs driver
constexpr unsigned long NTFS3_MAGIC = 0x7366746e; // the ntfs3 driver (Linux 5.15 on)
constexpr unsigned long SMB_MAGIC = 0x517B;
constexpr unsigned long CIFS_MAGIC = 0xFF534D42;
constexpr unsigned long SMB2_MAGIC = 0xFE534D42;
constexpr unsigned long FUSE_MAGIC = 0x65735546;

// f_type is a signed word: the magic numbers above 2^31 may come negative.
unsigned long magic_of(long f_type) {
  return static_cast<unsigned long>(f_type) & 0xFFFFFFFFul;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_under(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") {
    return !path.empty() && path[0] == '/';
  }
  return path == mount_point ||
         (path.size() > mount_point.size() &&
          path.compare(0, mount_point.size(), mount_point) == 0 && path[mount_point.size()] == '/');
}

} // namespace

FsProbe& fs_probe() {
  static FsProbe probe{
      [](const std::string& path) -> std::optional<long> {
        struct statfs st {};
        if (::statfs(path.c_str(), &st) != 0) {
          return std::nullopt;
        }
        return static_cast<long>(st.f_type);
      },
      [] {
        std::ifstream in("/proc/self/mountinfo");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
      },
  };
  return probe;
}

std::string mount_type_of(const std::string& mountinfo, const std::string& path) {
  std::istringstream lines(mountinfo);
  std::string line;
  std::size_t best_length = 0;
  std::string best_type;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) {
      fields.push_back(w);
    }
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") {
      ++dash;
    }
    if (fields.size() < 5 || dash + 1 >= fields.size()) {
      continue;
    }
    const std::string mount_point = unescape_octal(fields[4]);
    // Later lines mount over earlier ones at the same point.
    if (is_under(path, mount_point) && mount_point.size() >= best_length) {
      best_length = mount_point.size();
      best_type = fields[dash + 1];
    }
  }
  return best_type;
}

FsFamily family_of(long f_type, const std::string& mount_type) {
  switch (magic_of(f_type)) {
  case MSDOS_MAGIC:
  case EXFAT_MAGIC:
  case NTFS_MAGIC:
  case NTFS3_MAGIC:
  case SMB_MAGIC:
  case CIFS_MAGIC:
  case SMB2_MAGIC:
    return FsFamily::Windows;
  case FUSE_MAGIC:
    // A FUSE block device is, in practice, ntfs-3g or exfat-fuse; other FUSE
    // mounts say what they are in their subtype.
    if (mount_type == "fuseblk") {
      return FsFamily::Windows;
    }
    for (const char* kind : {"ntfs", "exfat", "vfat", "msdos", "fat", "smb", "cifs"}) {
      if (mount_type.find(kind) != std::string::npos) {
        return FsFamily::Windows;
      }
    }
    return FsFamily::Posix;
  default:
    return FsFamily::Posix;
  }
}

FsFamily FolderFileSystems::family(const std::string& folder) {
  {
    std::lock_guard lock(lock_);
    if (auto it = known_.find(folder); it != known_.end()) {
      return it->second;
    }
  }
  std::error_code ec;
  fs::path asked = fs::absolute(folder, ec);
  // A folder to be made lands on its nearest existing parent's file system.
  while (!asked.empty() && !fs::exists(asked, ec) && asked.has_parent_path() &&
         asked.parent_path() != asked) {
    asked = asked.parent_path();
  }
  FsFamily family = FsFamily::Posix;
  if (auto type = fs_probe().statfs_type(asked.string())) {
    std::string mount_type;
    if (magic_of(*type) == FUSE_MAGIC) {
      const fs::path resolved = fs::weakly_canonical(asked, ec);
      mount_type = mount_type_of(fs_probe().mountinfo(), ec ? asked.string() : resolved.string());
    }
    family = family_of(*type, mount_type);
  }
  std::lock_guard lock(lock_);
  known_.emplace(folder, family);
  return family;
}

} // namespace quillet::util
