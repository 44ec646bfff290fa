#include "core/server/pid_file.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/server/manager_common.h"
#include "core/server/server_manager.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/process.h"
#include "core/util/unicode.h"
#include "core/util/unique_fd.h"

namespace quillet::server {

namespace {

bool is_llama_server(int pid) {
  return util::process_alive(pid) &&
         util::to_lower(util::sanitize_utf8(util::process_command_line(pid)))
                 .find("llama-server") != std::string::npos;
}

// Whether `pid` is still the llama-server recorded in the pid file. With a
// recorded start time the process must have exactly that one; a file of an
// older version has none, and then the process must have started before the
// file was written (a pid the system recycled since belongs to a newer one).
bool is_recorded_server(int pid, std::optional<long long> start_ticks, double file_written) {
  if (!is_llama_server(pid)) {
    return false;
  }
  if (start_ticks) {
    auto now = util::process_start_ticks(pid);
    return now && *now == *start_ticks;
  }
  auto age = util::process_age_seconds(pid);
  if (!age) {
    return false;
  }
  // One second of slack for the coarse clocks involved.
  return wall_now() - *age <= file_written + 1.0;
}

// A descriptor that refers to one process for good, so that the check of
// who it is and the signal reach the same process. Empty when unsupported.
util::UniqueFd open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return {};
#endif
}

int send_signal(const util::UniqueFd& pidfd, int pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
  }
#endif
  return ::kill(pid, sig);
}

} // namespace

void write_pid_file(int pid, int port) {
  try {
    // The start time tells this child from a later process that the
    // system gives the same pid.
    std::string record = "{\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port);
    if (auto started = util::process_start_ticks(pid)) {
      record += ", \"start_time\": " + std::to_string(*started);
    }
    util::write_file_atomic(pid_path(), record + "}", 0600);
  } catch (const std::exception& e) {
    log()->debug("could not write pid file: {}", e.what());
  }
}

void remove_pid_file() {
  std::error_code ec;
  std::filesystem::remove(pid_path(), ec);
}

bool reap_recorded_server() {
  int pid = 0;
  std::optional<long long> start_ticks;
  double written = 0;
  try {
    // A regular file of a few bytes: anything else was not written by us.
    auto data = util::read_json_file(pid_path(), {64u << 10, 8});
    if (!data.is_object()) {
      return false;
    }
    pid = data.value("pid", 0);
    if (auto it = data.find("start_time"); it != data.end() && it->is_number_integer()) {
      start_ticks = it->get<long long>();
    }
    struct stat st {};
    if (::stat(pid_path().c_str(), &st) != 0) {
      return false;
    }
    written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  } catch (const std::exception&) {
    return false;
  }
  if (pid <= 0) {
    remove_pid_file();
    return false;
  }
  // Held from before the identity check to the last signal, so a pid that is
  // recycled in between is never signalled.
  const util::UniqueFd pidfd = open_pidfd(pid);
  auto still_ours = [&] { return is_recorded_server(pid, start_ticks, written); };
  if (!still_ours()) {
    remove_pid_file();
    return false;
  }
  log()->warn("server manager: reaping orphaned llama-server pid {} from a previous run", pid);
  bool ok = true;
  if (send_signal(pidfd, pid, SIGTERM) != 0) {
    log()->warn("server manager: could not reap pid {}: {}", pid,
                util::os_error_text(errno, "kill"));
    ok = false;
  } else {
    for (int i = 0; i < 20 && still_ours(); ++i) {
      sleep_seconds(0.1);
    }
    if (still_ours()) {
      send_signal(pidfd, pid, SIGKILL);
    }
  }
  remove_pid_file();
  return ok;
}

} // namespace quillet::server
