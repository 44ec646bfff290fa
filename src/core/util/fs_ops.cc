#include "core/util/fs_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/util/unicode.h"
#include "core/util/unique_fd.h"

namespace quillet::util {

namespace {

// A hidden temporary name next to `name` for mkstemp; the name part is cut so
// the whole stays within NAME_MAX_BYTES (a long name would otherwise make the
// temporary file impossible to create).
std::string temp_sibling_template(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& tag) {
  const std::size_t fixed = 1 + tag.size() + 6;
  return (dir / ("." + take_bytes(name, NAME_MAX_BYTES - fixed) + tag + "XXXXXX")).string();
}

} // namespace

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

OsError::OsError(int err, const std::string& path)
    : std::runtime_error(os_error_text(err, path)), err_(err) {}

OsError::OsError(int err, const std::string& path, const std::string& note)
    : std::runtime_error(os_error_text(err, path) + " (" + note + ")"), err_(err) {}

void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) {
    return;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      throw OsError(ENOTDIR, dir.string());
    }
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    create_private_directories(dir.parent_path());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw OsError(errno, dir.string());
  }
}

std::vector<std::string> make_folders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        throw OsError(ENOTDIR, at.string());
      }
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  std::vector<std::string> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made.push_back(it->string());
    } else if (errno != EEXIST) {
      throw OsError(errno, it->string());
    }
  }
  return made;
}

std::string read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw OsError(errno, path.string());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw OsError(errno, path.string());
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  create_private_directories(dir);
  std::string tmpl = temp_sibling_template(dir, path.filename().string(), ".");
  UniqueFd fd(::mkstemp(tmpl.data()));
  if (!fd) {
    throw OsError(errno, path.string());
  }
  auto fail = [&](int err) {
    fd.reset();
    ::unlink(tmpl.c_str());
    throw OsError(err, path.string());
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    fail(errno);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    fail(errno);
  }
  if (fd.close() != 0) {
    fail(errno);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw OsError(err, path.string());
  }
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                       st.st_mtim.tv_nsec};
}

bool same_file_object(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool link_stays_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return true;
  }
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) {
    return false;
  }
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) {
    return false;
  }
  auto [root_end, target_at] =
      std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return root_end == root.end();
}

RenameCalls& rename_calls() {
  static RenameCalls calls{::renameat2, ::link, ::write};
  return calls;
}

namespace {

void move_across_devices(const std::filesystem::path& src, const std::filesystem::path& dst,
                         const TemporaryNote& on_temporary);

[[noreturn]] void refuse_existing(const std::filesystem::path& dst) {
  throw FileExistsError("refusing to overwrite existing file: " + dst.filename().string());
}

// A failed rename names what it failed on: the source when that is gone,
// else the destination (a name too long, a folder missing or read-only).
[[noreturn]] void throw_rename_error(int err, const std::filesystem::path& src,
                                     const std::filesystem::path& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    throw OsError(err, src.string());
  }
  throw OsError(err, dst.string());
}

// Whether `src` and `dst` are two entries of their folders, not one entry
// that a case-insensitive volume finds under either spelling: two hard links
// of one file, both listed under their own names.
bool two_entries(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const std::filesystem::path src_dir = src.parent_path().empty() ? "." : src.parent_path();
  const std::filesystem::path dst_dir = dst.parent_path().empty() ? "." : dst.parent_path();
  if (!same_file_object(src_dir, dst_dir)) {
    return true;
  }
  bool src_listed = false;
  bool dst_listed = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(src_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    src_listed = src_listed || name == src.filename().string();
    dst_listed = dst_listed || name == dst.filename().string();
  }
  return src_listed && dst_listed;
}

// `dst` is another hard link of the file at `src`: the file has its new
// name already, and the rename is finished by taking the old name away.
// rename(2) itself would answer success and change nothing. The old name is
// first moved to a hidden name of its own and removed only when that is
// still the same file, so a file put at `src` meanwhile is never deleted.
void drop_old_name(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const std::filesystem::path dir = src.parent_path().empty() ? "." : src.parent_path();
  std::string tmp = temp_sibling_template(dir, src.filename().string(), ".quillet-link-");
  UniqueFd reserved(::mkstemp(tmp.data()));
  if (!reserved) {
    throw OsError(errno, src.string());
  }
  reserved.reset();
  // Over the empty file just reserved, which is this call's own.
  if (::rename(src.c_str(), tmp.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_rename_error(err, src, dst);
  }
  if (!same_file_object(tmp, dst)) {
    ::rename(tmp.c_str(), src.c_str());
    refuse_existing(dst);
  }
  if (::unlink(tmp.c_str()) != 0) {
    throw OsError(errno, src.string());
  }
}

// The target exists: only the source itself may be renamed over — the very
// entry of the source (a case-only rename on a case-insensitive volume), or
// another hard link of the same file.
void rename_onto_itself(const std::filesystem::path& src, const std::filesystem::path& dst) {
  if (!same_file_object(src, dst)) {
    refuse_existing(dst);
  }
  if (two_entries(src, dst)) {
    drop_old_name(src, dst);
    return;
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    throw_rename_error(errno, src, dst);
  }
}

// For file systems without RENAME_NOREPLACE: link() fails with EEXIST when the
// name is taken, atomically, so no file created after a check can be lost.
void link_then_unlink(const std::filesystem::path& src, const std::filesystem::path& dst,
                      const TemporaryNote& on_temporary) {
  if (rename_calls().link(src.c_str(), dst.c_str()) == 0) {
    if (::unlink(src.c_str()) != 0) {
      int err = errno;
      ::unlink(dst.c_str());
      throw OsError(err, src.string());
    }
    return;
  }
  int err = errno;
  if (err == EEXIST) {
    rename_onto_itself(src, dst);
    return;
  }
  if (err == EXDEV) {
    move_across_devices(src, dst, on_temporary);
    return;
  }
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    throw OsError(errno, src.string());
  }
  // Neither an exclusive rename nor a hard link: a test followed by a plain
  // rename could replace a file created in between, so refuse instead.
  throw OsError(err, dst.string(),
                "this file system cannot rename without risking another file being replaced");
}

} // namespace

void rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst,
                       const TemporaryNote& on_temporary) {
  if (rename_calls().renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::lstat(dst.c_str(), &st) != 0) {
      // The target vanished between the two calls; try the safe way again.
      rename_no_replace(src, dst, on_temporary);
      return;
    }
    rename_onto_itself(src, dst);
    return;
  }
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    link_then_unlink(src, dst, on_temporary);
    return;
  }
  if (err == EXDEV) {
    move_across_devices(src, dst, on_temporary);
    return;
  }
  throw_rename_error(err, src, dst);
}

namespace {

// Puts the finished temporary `tmp` at `dst` without replacing anything;
// link() fails with EEXIST where renameat2's flag is not supported. The
// temporary is gone either way.
void publish_no_replace(const std::string& tmp, const std::filesystem::path& dst) {
  if (rename_calls().renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    if (rename_calls().link(tmp.c_str(), dst.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return;
    }
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (err == EEXIST) {
    refuse_existing(dst);
  }
  throw OsError(err, dst.string());
}

// Removes the moved source; when that fails the move is undone, so it stays
// all-or-nothing: the source stays, the copy at `dst` goes.
void remove_moved_source(const std::filesystem::path& src, const std::filesystem::path& dst) {
  if (::unlink(src.c_str()) != 0) {
    int err = errno;
    ::unlink(dst.c_str());
    throw OsError(err, src.string());
  }
}

// Tells the caller where the hidden copy is before anything is written to
// it; a caller that cannot keep the note gets no copy left behind.
void note_temporary(const TemporaryNote& on_temporary, const std::string& tmp) {
  if (!on_temporary) {
    return;
  }
  try {
    on_temporary(tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

// A symbolic link moves as the link it is, its target text unchanged, as a
// rename on one device would move it; what it points at is never read.
void move_link_across_devices(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const TemporaryNote& on_temporary) {
  std::vector<char> target(4096);
  for (;;) {
    const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) {
      throw OsError(errno, src.string());
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  target.push_back('\0');
  std::filesystem::path dir = dst.parent_path().empty() ? "." : dst.parent_path();
  // mkstemp reserves a free name; the link takes its place.
  std::string tmp = temp_sibling_template(dir, dst.filename().string(), MOVE_TEMPORARY_TAG);
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    throw OsError(errno, dst.string());
  }
  ::close(fd);
  note_temporary(on_temporary, tmp);
  if (::unlink(tmp.c_str()) != 0 || ::symlink(target.data(), tmp.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw OsError(err, dst.string());
  }
  publish_no_replace(tmp, dst);
  remove_moved_source(src, dst);
}

void move_across_devices(const std::filesystem::path& src, const std::filesystem::path& dst,
                         const TemporaryNote& on_temporary) {
  // O_NOFOLLOW: a link (even one swapped in since the analysis) is moved as
  // a link, never copied from what it points at. O_NONBLOCK: a FIFO in the
  // file's place cannot hang the move.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in) {
    if (errno == ELOOP) {
      move_link_across_devices(src, dst, on_temporary);
      return;
    }
    throw OsError(errno, src.string());
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw OsError(S_ISREG(st.st_mode) ? errno : EISDIR, src.string());
  }
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  std::filesystem::path dir = dst.parent_path().empty() ? "." : dst.parent_path();
  std::string tmp = temp_sibling_template(dir, dst.filename().string(), MOVE_TEMPORARY_TAG);
  UniqueFd out(::mkstemp(tmp.data()));
  if (!out) {
    throw OsError(errno, dst.string());
  }
  note_temporary(on_temporary, tmp);
  auto fail = [&](int err, const std::string& path) {
    out.reset();
    ::unlink(tmp.c_str());
    throw OsError(err, path);
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(errno, src.string());
    }
    if (n == 0) {
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w =
          rename_calls().write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail(errno, dst.string());
      }
      done += w;
    }
  }
  ::fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) {
    fail(errno, dst.string());
  }
  if (out.close() != 0) {
    fail(errno, dst.string());
  }
  in.reset();
  publish_no_replace(tmp, dst);
  remove_moved_source(src, dst);
}

} // namespace

} // namespace quillet::util
