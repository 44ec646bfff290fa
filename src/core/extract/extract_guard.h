#pragma once
// What keeps one extraction safe from the file it reads: the file is opened
// once without blocking and must be a regular file, and the work has a
// deadline and a stop check, so a hostile file can neither hang a plan nor
// hold up a stop.

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillet::extract {

// Longest time one extraction may take before it gives up on the file.
inline constexpr double EXTRACT_TIME_LIMIT_S = 20.0;

// Optional limits of one extract() call. `should_stop` is polled between
// steps and while pixels are decoded; `stop_flag` is the same as an atomic.
struct ExtractControl {
  std::function<bool()> should_stop;
  const std::atomic<bool>* stop_flag = nullptr;
  double time_limit_seconds = EXTRACT_TIME_LIMIT_S; // 0 or less: no deadline
};

// An extraction ended by the caller's stop request; the file is not at fault.
class ExtractStopped : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The deadline and stop check of one extraction. check() throws
// ExtractStopped on a stop and UnsupportedFileError ("{name}: took longer
// than N s to read") past the deadline. Safe to poll from any thread.
class ExtractGuard {
public:
  ExtractGuard(std::string name, const ExtractControl& control);

  // True once the caller asked to stop or the deadline has passed.
  bool expired() const;
  // Throws when expired(); returns otherwise.
  void check() const;

private:
  std::string name_;
  const ExtractControl& control_;
  std::chrono::steady_clock::time_point deadline_;
  bool has_deadline_;
};

// A file opened for extraction: read-only, never blocking on open (a FIFO or
// a device put in place after the scan cannot hang us), and a regular file
// by fstat of the opened descriptor. Move-only; closes on destruction.
class OpenedFile {
public:
  // Throws util::OsError when the file cannot be opened and
  // UnsupportedFileError "{name}: not a regular file" for anything else.
  explicit OpenedFile(const std::string& path);
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;

  int fd() const { return fd_; }
  long long size() const { return size_; }
  // A path naming this very open file ("/proc/self/fd/N"), for libraries
  // that only take paths: they reopen the checked file, not whatever the
  // original path names by then.
  std::string proc_path() const;
  // Hands the descriptor over to a caller that will close it.
  int release();

private:
  int fd_ = -1;
  long long size_ = 0;
};

} // namespace quillet::extract
