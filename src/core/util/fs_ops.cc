#include "util/fs_ops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillet::util {

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

OsError::OsError(int err, const std::string& path)
    : std::runtime_error(os_error_text(err, path)), err_(err) {}

std::string read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw OsError(errno, path.string());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      ::close(fd);
      throw OsError(err, path.string());
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      throw OsError(ec.value(), dir.string());
    }
  }
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    throw OsError(errno, path.string());
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw OsError(err, path.string());
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    fail(errno);
  }
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    fail(errno);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw OsError(err, path.string());
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw OsError(err, path.string());
  }
}

bool same_file_object(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
    return false;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {
void move_across_devices(const std::filesystem::path& src, const std::filesystem::path& dst);
} // namespace

void rename_no_replace(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const auto refuse = [&] {
    throw FileExistsError("refusing to overwrite existing file: " + dst.filename().string());
  };
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EEXIST) {
    // EEXIST: the target may be the source itself (a case-only rename on a
    // case-insensitive volume). EINVAL/ENOSYS: the file system has no
    // no-replace rename; test, then rename.
    struct stat st {};
    bool exists = ::lstat(dst.c_str(), &st) == 0;
    if (exists && !same_file_object(src, dst)) {
      refuse();
    }
    if (err == EEXIST && !exists) {
      // The target vanished between the two calls; try the safe way again.
      rename_no_replace(src, dst);
      return;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) {
      return;
    }
    err = errno;
  }
  if (err == EXDEV) {
    move_across_devices(src, dst);
    return;
  }
  throw OsError(err, src.string());
}

namespace {

void move_across_devices(const std::filesystem::path& src, const std::filesystem::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    throw OsError(errno, src.string());
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EISDIR;
    ::close(in);
    throw OsError(err, src.string());
  }
  std::filesystem::path dir = dst.parent_path().empty() ? "." : dst.parent_path();
  std::string tmp = (dir / ("." + dst.filename().string() + ".quillet-move-XXXXXX")).string();
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw OsError(err, dst.string());
  }
  auto fail = [&](int err, const std::string& path) {
    ::close(in);
    if (out >= 0) {
      ::close(out);
    }
    ::unlink(tmp.c_str());
    throw OsError(err, path);
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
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
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail(errno, dst.string());
      }
      done += w;
    }
  }
  ::fchmod(out, st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out, times);
  if (::fsync(out) != 0) {
    fail(errno, dst.string());
  }
  if (::close(out) != 0) {
    out = -1;
    fail(errno, dst.string());
  }
  out = -1;
  ::close(in);
  // Publish the finished copy without replacing anything; link() fails with
  // EEXIST where renameat2's flag is not supported.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      if (::link(tmp.c_str(), dst.c_str()) == 0) {
        ::unlink(tmp.c_str());
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err != 0) {
      ::unlink(tmp.c_str());
      if (err == EEXIST) {
        throw FileExistsError("refusing to overwrite existing file: " + dst.filename().string());
      }
      throw OsError(err, dst.string());
    }
  }
  if (::unlink(src.c_str()) != 0) {
    // Keep the move all-or-nothing: the source stays, the copy goes.
    int err = errno;
    ::unlink(dst.c_str());
    throw OsError(err, src.string());
  }
}

} // namespace

} // namespace quillet::util
