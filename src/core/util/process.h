#pragma once
// Child processes: starting a program with an argument vector (never through
// a shell), its standard streams, waiting with or without a time limit,
// signals that never reach a recycled pid, and what /proc says about any
// process by its pid.

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/unique_fd.h"

namespace quillet::util {

// Where a child's standard stream goes.
enum class Stream {
  Inherit,  // this process's own stream
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the parent takes (take_stdout/take_stderr)
  ToStdout, // standard error only: wherever standard output goes
};

struct ProcessOptions {
  // The child's whole environment as "KEY=value"; nullopt passes this
  // process's own.
  std::optional<std::vector<std::string>> env;
  Stream in = Stream::Inherit; // Inherit or Null
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // The child leads a process group of its own, and every signal (the
  // destructor's and a time limit's SIGKILL too) goes to the whole group, so
  // what a wrapper script started ends with it.
  bool own_group = false;
};

// How a child ended: by exiting with `code`, or by `signal` (then nonzero).
// `code` is -1 when something else reaped the child and its status is lost.
struct ExitStatus {
  int code = 0;
  int signal = 0;

  bool success() const { return signal == 0 && code == 0; }
  // From a status word as waitpid reports it.
  static ExitStatus from_wait_status(int status);
};

// One started child. Every reaping happens under the object's lock, and
// signals are sent under it only while the child is unreaped, so a pid the
// system has given to another process since is never signalled. Thread-safe:
// one thread may wait while others signal or wait with a time limit.
class Process {
public:
  // Starts args[0], a path (PATH is not searched), with `args` as its
  // argument vector. Throws OsError ("[Errno 2] No such file or directory:
  // '<program>'") when it cannot be started, std::invalid_argument when
  // `args` is empty.
  explicit Process(const std::vector<std::string>& args, const ProcessOptions& options = {});
  // A child nobody waited for is killed (SIGKILL) and reaped here.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The parent's end of a piped stream; empty when the stream is not a pipe
  // or was taken already. Call before handing the object to other threads.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // True until the child has exited and been reaped (this reaps it when it
  // has exited).
  bool running();
  // Sends `sig` (to its group with ProcessOptions::own_group) unless the
  // child has been reaped; true when it was sent.
  bool signal(int sig);
  // Blocks until the child exits, reaps it and says how it ended.
  ExitStatus wait();
  // True when the child has exited (and is reaped) within `seconds`.
  bool wait_for(double seconds);
  // How it ended, once reaped.
  std::optional<ExitStatus> exit_status();

private:
  bool reap_locked(bool block);
  int kill_locked(int sig);

  pid_t pid_ = -1;
  // Refers to this child for good; readable once it has exited. Empty where
  // the kernel has no pidfd, and then waits poll the pid instead.
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool own_group_ = false;
  std::mutex lock_; // guards status_ and every reaping of pid_
  std::optional<ExitStatus> status_;
};

struct CaptureOptions {
  // Streams default to pipes, captured into RunResult::out and ::err.
  ProcessOptions process{std::nullopt, Stream::Null, Stream::Pipe, Stream::Pipe};
  // The child is killed (SIGKILL) once this has passed; nullopt: no limit.
  std::optional<double> timeout_s;
  // A stream's capture stops growing once it holds this many bytes or more.
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false; // it was killed for outliving the time limit
};

// Runs `args` (as Process does) to its end, capturing the piped streams.
// Throws what Process throws when it cannot start.
RunResult run(const std::vector<std::string>& args, const CaptureOptions& options = {});

// This process's environment with `extra` set, replacing entries of the
// same names, as ProcessOptions::env takes it.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra);

// Whether a process with this pid exists (also one owned by another user).
bool process_alive(int pid);
// Its command line from /proc, arguments joined by blanks; "" when unreadable.
std::string process_command_line(int pid);
// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat): with the pid, it tells one process from a later one that
// the system gave the same pid. nullopt when unknown.
std::optional<long long> process_start_ticks(int pid);
// Seconds since the process started; nullopt when unknown.
std::optional<double> process_age_seconds(int pid);

} // namespace quillet::util
