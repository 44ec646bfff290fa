#include "core/extract/extract_guard.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/extract/payload.h"
#include "core/util/fs_ops.h"

namespace quillet::extract {

ExtractGuard::ExtractGuard(std::string name, const ExtractControl& control)
    : name_(std::move(name)), control_(control),
      has_deadline_(control.time_limit_seconds > 0 && std::isfinite(control.time_limit_seconds)) {
  if (has_deadline_) {
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(control.time_limit_seconds));
  }
}

bool ExtractGuard::expired() const {
  if (control_.stop_flag && control_.stop_flag->load()) {
    return true;
  }
  if (control_.should_stop && control_.should_stop()) {
    return true;
  }
  return has_deadline_ && std::chrono::steady_clock::now() >= deadline_;
}

void ExtractGuard::check() const {
  if ((control_.stop_flag && control_.stop_flag->load()) ||
      (control_.should_stop && control_.should_stop())) {
    throw ExtractStopped(name_ + ": extraction stopped");
  }
  if (has_deadline_ && std::chrono::steady_clock::now() >= deadline_) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", control_.time_limit_seconds);
    throw UnsupportedFileError(name_ + ": took longer than " + seconds + " s to read");
  }
}

namespace {

namespace fs = std::filesystem;

// The root of the thread's ReadRootScope; null outside one.
thread_local const std::string* t_read_root = nullptr;

// O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once
// instead of waiting; regular files ignore the flag for reads. O_NOFOLLOW:
// a link in the file's place is never opened through.
int open_no_follow(const char* path) {
  return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
}

std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  return real ? std::string(real.get()) : std::string();
}

// Where an open descriptor really is, from the kernel; empty when unknown.
std::string real_path_of(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool is_inside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size() ||
      path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  return folder.back() == '/' || path[folder.size()] == '/';
}

} // namespace

std::string resolved_common_folder(const std::vector<std::string>& files) {
  if (files.empty()) {
    return {};
  }
  fs::path common = fs::path(files.front()).parent_path();
  for (const auto& f : files) {
    const fs::path parent = fs::path(f).parent_path();
    auto [end_common, end_parent] =
        std::mismatch(common.begin(), common.end(), parent.begin(), parent.end());
    fs::path shared;
    for (auto it = common.begin(); it != end_common; ++it) {
      shared /= *it;
    }
    common = shared;
  }
  return resolved(common.empty() ? "." : common.string());
}

ReadRootScope::ReadRootScope(const std::string& root) : previous_(t_read_root) {
  if (!root.empty()) {
    t_read_root = &root;
  }
}

ReadRootScope::~ReadRootScope() {
  t_read_root = previous_;
}

OpenedFile::OpenedFile(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  auto not_regular = [&] { return UnsupportedFileError(name + ": not a regular file"); };
  fd_.reset(open_no_follow(path.c_str()));
  if (!fd_ && errno == ELOOP) {
    // A link the scan let through because it points inside the folder: what
    // it points at is opened, again without following, and checked below.
    const std::string target = resolved(path);
    if (target.empty()) {
      throw not_regular();
    }
    fd_.reset(open_no_follow(target.c_str()));
    if (!fd_ && errno == ELOOP) {
      throw not_regular();
    }
  }
  if (!fd_) {
    throw util::OsError(errno, path);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    throw util::OsError(errno, path);
  }
  if (!S_ISREG(st.st_mode)) {
    throw not_regular();
  }
  // The descriptor's real place, not the path's: a folder on the path
  // swapped for a link since the scan shows here.
  const std::string root = t_read_root ? *t_read_root
                                       : resolved(fs::path(path).parent_path().empty()
                                                      ? std::string(".")
                                                      : fs::path(path).parent_path().string());
  if (!is_inside(real_path_of(fd_.get()), root)) {
    throw UnsupportedFileError(name + ": not inside the folder being analysed");
  }
  size_ = static_cast<long long>(st.st_size);
  // Back to blocking reads, which regular files always complete.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
}

std::string OpenedFile::proc_path() const {
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

int OpenedFile::release() {
  return fd_.release();
}

} // namespace quillet::extract
