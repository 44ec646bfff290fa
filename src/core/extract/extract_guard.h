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
#include <vector>

#include "core/util/unique_fd.h"

namespace quillet::extract {

// Longest time one extraction may take before it gives up on the file.
inline constexpr double EXTRACT_TIME_LIMIT_S = 20.0;

// Optional limits of one extract() call. `should_stop` is polled between
// steps and while pixels are decoded; `stop_flag` is the same as an atomic.
struct ExtractControl {
  std::function<bool()> should_stop;
  const std::atomic<bool>* stop_flag = nullptr;
  double time_limit_seconds = EXTRACT_TIME_LIMIT_S; // 0 or less: no deadline
  // The folder being analysed, resolved (see resolved_common_folder): a file
  // whose opened form lies elsewhere is not read. Empty: each file's own
  // folder, resolved when it is opened.
  std::string root;
};

// The resolved folder (links, "." and ".." resolved) that holds every one of
// `files`: their longest common parent. Empty when there are none or it
// cannot be resolved. Resolve it when the files are listed, so that a folder
// swapped for a link later is caught.
std::string resolved_common_folder(const std::vector<std::string>& files);

// While alive, the files this thread opens as OpenedFile must lie inside
// `root` (resolved), which must outlive the scope; outside any scope, each
// file's own folder. An empty root keeps the enclosing scope's. Scopes nest;
// the previous root comes back when one ends.
class ReadRootScope {
public:
  explicit ReadRootScope(const std::string& root);
  ~ReadRootScope();
  ReadRootScope(const ReadRootScope&) = delete;
  ReadRootScope& operator=(const ReadRootScope&) = delete;

private:
  const std::string* previous_;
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
// a device put in place after the scan cannot hang us), a regular file by
// fstat of the opened descriptor, and inside the folder being read (the
// thread's ReadRootScope, else the file's own folder) by where the opened
// descriptor really lies. The last component is opened without following a
// link; a link is followed only by resolving it first, and what it resolves
// to must pass the same checks, so a link swapped in after a scan never
// makes Quillet read a file elsewhere. Move-only; closes on destruction.
class OpenedFile {
public:
  // Throws util::OsError when the file cannot be opened, UnsupportedFileError
  // "{name}: not a regular file" for a FIFO, device, folder or a link to one,
  // and "{name}: not inside the folder being analysed" for a file elsewhere.
  explicit OpenedFile(const std::string& path);
  OpenedFile(OpenedFile&& other) noexcept = default;
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;

  int fd() const { return fd_.get(); }
  long long size() const { return size_; }
  // A path naming this very open file ("/proc/self/fd/N"), for libraries
  // that only take paths: they reopen the checked file, not whatever the
  // original path names by then.
  std::string proc_path() const;
  // Hands the descriptor over to a caller that will close it.
  int release();

private:
  util::UniqueFd fd_;
  long long size_ = 0;
};

} // namespace quillet::extract
