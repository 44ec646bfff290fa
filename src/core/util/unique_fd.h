#pragma once
// UniqueFd: the one owner of a file descriptor, which it closes exactly once.

#include <unistd.h>

#include <utility>

namespace quillet::util {

// Owns `fd` (a negative value owns nothing) and closes it when it goes or is
// reset. Move-only; not thread-safe (one owner at a time).
class UniqueFd {
public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1; it stays owned.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      ::close(old);
    }
  }

  // Closes now and reports how that went, for writes whose last error only
  // shows at close: ::close's result (0, or -1 with errno set). Owns
  // nothing afterwards, either way.
  int close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

private:
  int fd_ = -1;
};

} // namespace quillet::util
