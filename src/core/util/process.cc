/*
 * Starts child processes with posix_spawn, follows them to their end and reads facts about other
 * pids from /proc. The constructor turns the options into file actions and attributes, spawns, and
 * keeps the pid, a pidfd where there is one, and the read ends of the pipes. From then on lock_
 * ties together reaping and signalling: status_ is set once, by reap_locked, and afterwards the
 * pid is not used again. The waiting methods alternate a non-blocking reap under the lock with a
 * blocking wait outside it. run builds on this: it drains both pipes against one deadline, then
 * waits or kills.
 */
#include "core/util/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/util/fs_ops.h"

extern char** environ;

namespace quillet::util {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: -1 without one, 0 once past.
int poll_ms_left(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    return -1;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // The clamp keeps a past deadline from turning negative, which poll would take as no limit, and
  // a distant one from overflowing int. Less than one millisecond left is cut to 0 and counts as
  // past.
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Gives -1 when the call fails as well as where it does not exist; the waits then fall back to the
// pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Owns the argument strings and the char* vector posix_spawn takes.
struct CStrings {
  // The pointers lead into `text`, so it must be complete before the loop and unchanged
  // afterwards. The closing null pointer is how posix_spawn finds the end of the list.
  explicit CStrings(const std::vector<std::string>& strings) : text(strings) {
    for (auto& s : text) {
      pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
  }
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

struct FileActions {
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t actions;
};

struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attr;
};

} // namespace

// Exit code 3 gives {3, 0} and death by SIGKILL gives {0, 9}: the code is 0 after a signal too, so
// it does not tell success by itself.
ExitStatus ExitStatus::from_wait_status(int status) {
  if (WIFSIGNALED(status)) {
    return {0, WTERMSIG(status)};
  }
  return {WEXITSTATUS(status), 0};
}

Process::Process(const std::vector<std::string>& args, const ProcessOptions& options) {
  if (args.empty()) {
    throw std::invalid_argument("no program to run");
  }
  if ((options.in != Stream::Inherit && options.in != Stream::Null) ||
      options.out == Stream::ToStdout) {
    throw std::invalid_argument("unsupported stream for " + args[0]);
  }
  // The write ends stay local to the constructor: one kept open in the parent would hold back
  // end-of-file from whoever reads the pipe.
  UniqueFd out_read, out_write, err_read, err_write;
  auto make_pipe = [&](UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec: the child gets only the ends dup2 gives it, so the
    // parent sees end-of-file when the child (not a sibling) is done.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw OsError(errno, args[0]);
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  };
  FileActions file;
  if (options.in == Stream::Null) {
    posix_spawn_file_actions_addopen(&file.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.out == Stream::Null) {
    posix_spawn_file_actions_addopen(&file.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (options.out == Stream::Pipe) {
    make_pipe(out_read, out_write);
    posix_spawn_file_actions_adddup2(&file.actions, out_write.get(), STDOUT_FILENO);
  }
  if (options.err == Stream::Null) {
    posix_spawn_file_actions_addopen(&file.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else if (options.err == Stream::Pipe) {
    make_pipe(err_read, err_write);
    posix_spawn_file_actions_adddup2(&file.actions, err_write.get(), STDERR_FILENO);
  } else if (options.err == Stream::ToStdout) {
    // Actions run in the order they were added, so standard output is already redirected when it
    // is copied here. With `out` as Pipe both streams reach that pipe; in the other order standard
    // error would go to the parent's own output.
    posix_spawn_file_actions_adddup2(&file.actions, STDOUT_FILENO, STDERR_FILENO);
  }
  CStrings argv(args);
  std::optional<CStrings> envp;
  if (options.env) {
    envp.emplace(*options.env);
  }
  SpawnAttributes attributes;
  if (options.own_group) {
    // Group 0 makes the child's pid its group id, which is what lets kill_locked address the group
    // as -pid_. The value has no effect without the flag.
    posix_spawnattr_setpgroup(&attributes.attr, 0);
    posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETPGROUP);
  }
  // An argument vector, never a shell.
  const int rc = ::posix_spawn(&pid_, args[0].c_str(), &file.actions, &attributes.attr,
                               argv.pointers.data(), envp ? envp->pointers.data() : environ);
  // posix_spawn returns the error number instead of setting errno. As a throwing constructor is
  // not followed by the destructor, ~Process never meets a child that did not start.
  if (rc != 0) {
    throw OsError(rc, args[0]);
  }
  own_group_ = options.own_group;
  pidfd_.reset(open_pidfd(pid_));
  stdout_ = std::move(out_read);
  stderr_ = std::move(err_read);
}

Process::~Process() {
  std::lock_guard lock(lock_);
  if (!status_ && !reap_locked(false)) {
    kill_locked(SIGKILL);
    reap_locked(true);
  }
}

// While the child is unreaped its pid, and so its group's id, is not given
// to another process.
int Process::kill_locked(int sig) {
  return ::kill(own_group_ ? -pid_ : pid_, sig);
}

bool Process::reap_locked(bool block) {
  // Once the status is known the pid may belong to another child, so waitpid must not be asked
  // again. The caller holds lock_.
  if (status_) {
    return true;
  }
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = ExitStatus::from_wait_status(status);
    return true;
  }
  // No such child is left to wait for: a made-up status is stored so that the waiting loops end
  // instead of asking forever.
  if (got < 0 && errno == ECHILD) {
    status_ = ExitStatus{-1, 0};
    return true;
  }
  return false;
}

bool Process::running() {
  std::lock_guard lock(lock_);
  return !reap_locked(false);
}

bool Process::signal(int sig) {
  std::lock_guard lock(lock_);
  return !status_ && kill_locked(sig) == 0;
}

// Each round tries to reap, then blocks with the lock released, so signal() can get through to the
// child meanwhile.
ExitStatus Process::wait() {
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (reap_locked(false)) {
        return *status_;
      }
    }
    // Waits for the exit without reaping: reaping happens under the lock
    // only, where signal() cannot race it.
    if (pidfd_) {
      pollfd ready{pidfd_.get(), POLLIN, 0};
      ::poll(&ready, 1, -1);
    } else {
      siginfo_t info{};
      // WNOWAIT leaves the exited child unreaped for the next round. The pause keeps an unexpected
      // error from turning the loop into a busy one.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
          errno != EINTR && errno != ECHILD) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

// The child is checked before the clock, so `seconds` of 0 still makes one check, and a child that
// has exited counts even when the time is up.
bool Process::wait_for(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (reap_locked(false)) {
        return true;
      }
    }
    const int left = poll_ms_left(deadline);
    if (left <= 0) {
      return false;
    }
    if (pidfd_) {
      pollfd ready{pidfd_.get(), POLLIN, 0};
      ::poll(&ready, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

std::optional<ExitStatus> Process::exit_status() {
  std::lock_guard lock(lock_);
  reap_locked(false);
  return status_;
}

RunResult run(const std::vector<std::string>& args, const CaptureOptions& options) {
  // Taken before the child starts, so starting it counts against the limit.
  std::optional<Clock::time_point> deadline;
  if (options.timeout_s) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*options.timeout_s));
  }
  Process child(args, options.process);
  RunResult result;
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  std::string* sinks[2] = {&result.out, &result.err};
  while (streams[0] || streams[1]) {
    pollfd fds[2];
    // Maps a poll slot back to its stream: once standard output has closed, standard error sits in
    // slot 0 and which[0] is 1.
    int which[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i]) {
        fds[count] = {streams[i].get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    const int left = poll_ms_left(deadline);
    if (left == 0) {
      result.timed_out = true;
      break;
    }
    if (::poll(fds, count, left) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // A hang-up can arrive without POLLIN; it must lead to a read too, since the read returning
      // 0 is what closes the stream and ends the loop.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      const int i = which[k];
      char buf[4096];
      const ssize_t n = ::read(streams[i].get(), buf, sizeof buf);
      if (n > 0) {
        // Past the limit the data is still read but dropped, or the child would block on a full
        // pipe. The check comes before the append: with a limit of 5000, two full reads leave 8192
        // bytes.
        if (sinks[i]->size() < options.max_output) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
      } else if (n == 0 || errno != EINTR) {
        streams[i].reset();
      }
    }
  }
  for (auto& stream : streams) {
    stream.reset();
  }
  // The streams may close before the child ends; the limit still holds.
  if (!result.timed_out && deadline) {
    const int left = poll_ms_left(deadline);
    result.timed_out = !child.wait_for(left / 1000.0);
  }
  if (result.timed_out) {
    child.signal(SIGKILL);
  }
  result.status = child.wait();
  return result;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  // Names are compared up to the first '=': setting LANG drops "LANG=C" but keeps "LANGUAGE=de".
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    if (!extra.count(text.substr(0, text.find('=')))) {
      out.push_back(text);
    }
  }
  for (const auto& [key, value] : extra) {
    out.push_back(key + "=" + value);
  }
  return out;
}

bool process_alive(int pid) {
  // kill gives 0 and negative pids a meaning of their own (process groups, or every process), so
  // they are refused first. Signal 0 checks without sending anything, and EPERM proves that the
  // process exists.
  if (pid <= 0) {
    return false;
  }
  if (::kill(pid, 0) == 0) {
    return true;
  }
  return errno == EPERM;
}

std::string process_command_line(int pid) {
  try {
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw) {
      if (c == '\0') {
        c = ' ';
      }
    }
    return raw;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<long long> process_start_ticks(int pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name (field 2) may hold blanks and parentheses: fields are
  // counted from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  // What follows the last ')' begins with field 3, hence the count from 3: in "12 (a) b) S 1" the
  // field S is number 3.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; fields >> field; ++n) {
    if (n == 22) {
      try {
        return std::stoll(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> process_age_seconds(int pid) {
  auto start = process_start_ticks(pid);
  if (!start) {
    return std::nullopt;
  }
  double uptime = 0;
  try {
    uptime = std::stod(read_file("/proc/uptime"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) {
    return std::nullopt;
  }
  // With an uptime of 1000 s, a start at 95000 ticks and 100 ticks a second, the age is 1000 - 950
  // = 50 s.
  return uptime - static_cast<double>(*start) / static_cast<double>(ticks);
}

} // namespace quillet::util
