#include "core/extract/extract_guard.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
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

OpenedFile::OpenedFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once
  // instead of waiting; regular files ignore the flag for reads.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) {
    throw util::OsError(errno, path);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw util::OsError(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw UnsupportedFileError(std::filesystem::path(path).filename().string() +
                               ": not a regular file");
  }
  size_ = static_cast<long long>(st.st_size);
  // Back to blocking reads, which regular files always complete.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

std::string OpenedFile::proc_path() const {
  return "/proc/self/fd/" + std::to_string(fd_);
}

int OpenedFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

} // namespace quillet::extract
