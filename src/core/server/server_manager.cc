#include "core/server/server_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/config/app_dir.h"
#include "core/model/http_client.h"
#include "core/model/vision_backend.h"
#include "core/model/server_probe.h"
#include "core/server/model_registry.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

extern char** environ;

namespace quillet::server {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("corvane");
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool process_alive(int pid) {
  if (pid <= 0) {
    return false;
  }
  if (::kill(pid, 0) == 0) {
    return true;
  }
  return errno == EPERM;
}

// The process's command line, from /proc, lower-cased; "" when unreadable.
std::string command_line_of(int pid) {
  try {
    std::string raw = util::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw) {
      if (c == '\0') {
        c = ' ';
      }
    }
    return util::to_lower(util::sanitize_utf8(raw));
  } catch (const std::exception&) {
    return {};
  }
}

bool is_llama_server(int pid) {
  return process_alive(pid) && command_line_of(pid).find("llama-server") != std::string::npos;
}

} // namespace

std::optional<long long> process_start_ticks(int pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::string stat;
  try {
    stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name (field 2) may hold blanks and parentheses: fields are
  // counted from the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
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

namespace {

// Seconds since the process started, from /proc; nullopt when unknown.
std::optional<double> process_age_seconds(int pid) {
  auto start = process_start_ticks(pid);
  if (!start) {
    return std::nullopt;
  }
  double uptime = 0;
  try {
    uptime = std::stod(util::read_file("/proc/uptime"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) {
    return std::nullopt;
  }
  return uptime - static_cast<double>(*start) / static_cast<double>(ticks);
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
    auto now = process_start_ticks(pid);
    return now && *now == *start_ticks;
  }
  auto age = process_age_seconds(pid);
  if (!age) {
    return false;
  }
  // One second of slack for the coarse clocks involved.
  return wall_now() - *age <= file_written + 1.0;
}

// A descriptor that refers to one process for good, so that the check of
// who it is and the signal reach the same process. -1 when unsupported.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int send_signal(int pidfd, int pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
  }
#endif
  return ::kill(pid, sig);
}

std::string iso_utc_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out + "+00:00";
}

void remove_pid_file() {
  std::error_code ec;
  fs::remove(pid_path(), ec);
}

} // namespace

fs::path forensics_path() {
  return config::app_dir() / "last-llama-exit.json";
}
fs::path server_log_path() {
  return config::app_dir() / "logs" / "llama-server.log";
}
fs::path pid_path() {
  return config::app_dir() / "server.pid";
}

class ChildProcess {
public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  bool running() {
    std::lock_guard lock(lock_);
    return !exited_;
  }

  // Signals the child unless it has been reaped already.
  bool signal(int sig) {
    std::lock_guard lock(lock_);
    return !exited_ && ::kill(pid_, sig) == 0;
  }

  // True when the child has exited within `seconds`.
  bool wait_for(double seconds) {
    std::unique_lock lock(lock_);
    return exited_cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return exited_; });
  }

  // Blocks until the child exits, then reaps it. Called by the watchdog only.
  int wait_exit() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int raw = 0;
    {
      // Reaped under the lock, so signal() never reaches a recycled pid.
      std::lock_guard lock(lock_);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      raw = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
      raw_status_ = raw;
      exited_ = true;
    }
    exited_cv_.notify_all();
    return raw;
  }

private:
  pid_t pid_;
  std::mutex lock_; // guards exited_, raw_status_, and the reaping of pid_
  std::condition_variable exited_cv_;
  bool exited_ = false;
  int raw_status_ = 0;
};

ServerManager::ServerManager(std::shared_ptr<config::SettingsStore> settings, ManagerTiming timing)
    : settings_(settings ? std::move(settings) : std::make_shared<config::SettingsStore>()),
      timing_(timing), port_(model::url_port(settings_->snapshot()->base_url)),
      last_used_(wall_now()) {}

ServerManager::~ServerManager() {
  shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) {
      t.join();
    }
  }
}

config::Settings ServerManager::current_settings() const {
  return *settings_->snapshot();
}

bool ServerManager::owned() {
  std::lock_guard lock(lock_);
  return owned_;
}

int ServerManager::child_pid() {
  std::lock_guard lock(lock_);
  return proc_ && proc_->running() ? proc_->pid() : 0;
}

std::string program_version(const std::string& exe, double timeout_s) {
  int pipe_fds[2];
  if (exe.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::string program = exe;
  std::string flag = "--version";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {};
  }
  std::string output;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    // A version line is short; a program that writes on is not asked further.
    if (output.size() < 64 * 1024) {
      output.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  std::string first;
  std::istringstream lines(util::sanitize_utf8(output));
  for (std::string line; std::getline(lines, line);) {
    line = util::trim(line);
    if (line.rfind("version:", 0) == 0) {
      return util::trim(line.substr(8));
    }
    if (first.empty()) {
      first = line;
    }
  }
  return first;
}

std::string find_llama_server(const config::Settings& settings) {
  // The packaged application: <prefix>/bin/quillet with <prefix>/libexec/quillet/llama-server.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.parent_path().filename() == "bin") {
    fs::path shipped = self.parent_path().parent_path() / "libexec" / "quillet" / "llama-server";
    if (fs::exists(shipped, ec)) {
      ::chmod(shipped.c_str(), 0755);
      return shipped.string();
    }
  }
  const std::string configured = util::trim(settings.llama_server_path);
  if (!configured.empty()) {
    std::string path = config::expand_home(configured);
    return fs::exists(path, ec) ? path : std::string();
  }
  const char* search = std::getenv("PATH");
  std::string dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / "llama-server";
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
    if (colon == std::string::npos) {
      break;
    }
    start = colon + 1;
  }
  return {};
}

std::string ServerManager::find_executable() {
  return find_llama_server(current_settings());
}

namespace {

std::pair<std::string, std::string> model_paths(const config::Settings& s) {
  const std::string model = util::trim(s.model_gguf);
  if (!model.empty()) {
    const std::string mmproj = util::trim(s.mmproj_gguf);
    return {config::expand_home(model),
            mmproj.empty() ? std::string() : config::expand_home(mmproj)};
  }
  const ModelSpec& spec = default_spec();
  return {spec.model_path().string(), spec.mmproj_path().string()};
}

} // namespace

bool ServerManager::configured() {
  std::error_code ec;
  return !find_executable().empty() && fs::exists(model_paths(current_settings()).first, ec);
}

std::vector<std::string> ServerManager::launch_arguments() {
  const std::string exe = find_executable();
  if (exe.empty()) {
    return {};
  }
  const config::Settings s = current_settings();
  auto [model, mmproj] = model_paths(s);
  std::vector<std::string> args = {exe,
                                   "--model",
                                   model,
                                   "--port",
                                   std::to_string(port_),
                                   "--n-gpu-layers",
                                   "99",
                                   "--parallel",
                                   "1",
                                   "--ctx-size",
                                   std::to_string(s.server_ctx_size),
                                   "--mlock",
                                   "--flash-attn",
                                   "on",
                                   "--cache-type-k",
                                   "q8_0",
                                   "--cache-type-v",
                                   "q8_0"};
  if (!mmproj.empty()) {
    args.push_back("--mmproj");
    args.push_back(mmproj);
  }
  return args;
}

bool ServerManager::is_healthy(double timeout) {
  try {
    model::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    request.timeout_seconds = timeout;
    model::http_request(request);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerManager::is_loading(double timeout) {
  try {
    model::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    request.timeout_seconds = timeout;
    const model::HttpResponse response = model::http_request(request, true);
    return model::is_loading_reply(response.status, response.body);
  } catch (const std::exception&) {
    return false;
  }
}

bool ServerManager::port_in_use() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return true;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool in_use = true;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    in_use = true;
  } else if (errno == ECONNREFUSED) {
    in_use = false;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      in_use = err != ECONNREFUSED;
    }
  }
  ::close(fd);
  return in_use;
}

bool ServerManager::reap_orphan() {
  reaped_ = true;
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
  const int pidfd = open_pidfd(pid);
  auto close_pidfd = [&] {
    if (pidfd >= 0) {
      ::close(pidfd);
    }
  };
  auto still_ours = [&] { return is_recorded_server(pid, start_ticks, written); };
  if (!still_ours()) {
    close_pidfd();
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
  close_pidfd();
  remove_pid_file();
  return ok;
}

std::string ServerManager::ensure_running(double wait) {
  std::lock_guard start(start_lock_);
  if (!reaped_) {
    reap_orphan();
  }
  if (is_healthy()) {
    std::lock_guard lock(lock_);
    if (!proc_ || !proc_->running()) {
      owned_ = false;
    }
    if (!owned_) {
      log()->info("server manager: attached to existing server on port {}", port_);
    }
    return "attached";
  }
  bool own_child_loading = false;
  {
    std::lock_guard lock(lock_);
    own_child_loading = owned_ && proc_ && proc_->running();
  }
  if (own_child_loading) {
    // spawn() waits for the loading child instead of starting a second one.
    return spawn(wait);
  }
  if (port_in_use()) {
    if (is_loading()) {
      // A server that someone else started is loading its model: wait for
      // it rather than calling it a stranger on the port.
      log()->info("server manager: the server on port {} is loading its model \u2014 waiting",
                  port_);
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
      while (std::chrono::steady_clock::now() < deadline && is_loading()) {
        sleep_seconds(timing_.poll_interval_s);
      }
      if (is_healthy()) {
        return "attached";
      }
    }
    log()->warn("server manager: port {} is taken by another service \u2014 not spawning", port_);
    return "occupied";
  }
  if (!configured()) {
    log()->info("server manager: no binary/model configured \u2014 running in attach-only mode");
    return "unconfigured";
  }
  return spawn(wait);
}

// Called with start_lock_ held. Starts a child unless an owned one is still
// running, then waits for it to answer /health.
std::string ServerManager::spawn(double wait) {
  std::shared_ptr<ChildProcess> child;
  int stderr_fd = -1;
  {
    std::lock_guard lock(lock_);
    if (shutting_down_) {
      return "failed";
    }
    if (owned_ && proc_ && proc_->running()) {
      child = proc_;
    } else {
      std::vector<std::string> args = launch_arguments();
      if (args.empty()) {
        log()->error("server manager: spawn failed: no llama-server executable");
        return "failed";
      }
      std::string joined;
      for (const auto& a : args) {
        joined += (joined.empty() ? "" : " ") + a;
      }
      log()->info("server manager: spawning {}", joined);
      try {
        util::create_private_directories(server_log_path().parent_path());
      } catch (const std::exception&) {
        // the log is a diagnosis aid; the server runs without it
      }
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        log()->error("server manager: spawn failed: {}", util::os_error_text(errno, "pipe"));
        return "failed";
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      pid_t pid = 0;
      // An argument vector, never a shell.
      int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(pipe_fds[1]);
      if (rc != 0) {
        ::close(pipe_fds[0]);
        log()->error("server manager: spawn failed: {}", util::os_error_text(rc, args[0]));
        return "failed";
      }
      child = std::make_shared<ChildProcess>(pid);
      stderr_fd = pipe_fds[0];
      proc_ = child;
      owned_ = true;
      {
        std::lock_guard tail(tail_lock_);
        stderr_tail_.clear();
      }
      try {
        // The start time tells this child from a later process that the
        // system gives the same pid.
        std::string record =
            "{\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port_);
        if (auto started = process_start_ticks(pid)) {
          record += ", \"start_time\": " + std::to_string(*started);
        }
        util::write_file_atomic(pid_path(), record + "}", 0600);
      } catch (const std::exception& e) {
        log()->debug("could not write pid file: {}", e.what());
      }
    }
  }
  if (stderr_fd >= 0) {
    std::lock_guard threads(threads_lock_);
    threads_.emplace_back([this, child, stderr_fd] { pump_stderr(child, stderr_fd); });
    threads_.emplace_back([this, child] { watchdog(child); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child->running()) {
      return "failed";
    }
    if (is_healthy()) {
      log()->info("server manager: server ready on port {}", port_);
      return "spawned";
    }
    child->wait_for(timing_.poll_interval_s);
  }
  log()->error("server manager: server not healthy after {:.0f}s", wait);
  return "failed";
}

void ServerManager::pump_stderr(std::shared_ptr<ChildProcess>, int fd) {
  std::FILE* in = ::fdopen(fd, "r");
  if (!in) {
    ::close(fd);
    return;
  }
  // Owner-only: the server's log quotes prompts and file contents.
  int log_fd = ::open(server_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::FILE* out = log_fd >= 0 ? ::fdopen(log_fd, "a") : nullptr;
  if (!out && log_fd >= 0) {
    ::close(log_fd);
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, in)) >= 0) {
    std::string text(line, static_cast<std::size_t>(n));
    if (out) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    std::lock_guard tail(tail_lock_);
    stderr_tail_.push_back(util::sanitize_utf8(text));
    while (stderr_tail_.size() > STDERR_TAIL_LINES) {
      stderr_tail_.pop_front();
    }
  }
  std::free(line);
  if (out) {
    std::fclose(out);
  }
  std::fclose(in);
}

void ServerManager::write_exit_record(int raw_status) {
  std::string tail;
  {
    std::lock_guard lock(tail_lock_);
    for (const auto& line : stderr_tail_) {
      tail += (tail.empty() ? "" : "\n") + line;
    }
  }
  nlohmann::ordered_json record;
  record["exitCode"] =
      raw_status < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(raw_status);
  record["signal"] =
      raw_status < 0 ? nlohmann::ordered_json(-raw_status) : nlohmann::ordered_json();
  record["stderrTail"] = tail;
  record["capturedAt"] = iso_utc_now();
  try {
    util::write_file_atomic(forensics_path(),
                            record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                            0600);
  } catch (const std::exception&) {
    // an exit record is a diagnosis aid only
  }
}

void ServerManager::watchdog(std::shared_ptr<ChildProcess> child) {
  const int raw = child->wait_exit();
  // Give the pump a moment to take the last lines before the record is written.
  sleep_seconds(0.05);
  write_exit_record(raw);
  {
    std::lock_guard lock(lock_);
    if (shutting_down_ || proc_ != child) {
      return; // a requested exit
    }
  }
  const double now = wall_now();
  {
    std::lock_guard lock(counters_lock_);
    while (!restart_times_.empty() && now - restart_times_.front() >= timing_.crash_window_s) {
      restart_times_.pop_front();
    }
    if (static_cast<int>(restart_times_.size()) >= timing_.crash_max_restarts) {
      log()->error("server manager: {} crashes in {:.0f}s \u2014 giving up (see {})",
                   restart_times_.size(), timing_.crash_window_s, forensics_path().string());
      return;
    }
    restart_times_.push_back(now);
    while (static_cast<int>(restart_times_.size()) > timing_.crash_max_restarts) {
      restart_times_.pop_front();
    }
  }
  log()->warn("server manager: server exited (code={}) \u2014 restarting", raw);
  sleep_seconds(timing_.respawn_delay_s);
  std::lock_guard start(start_lock_);
  {
    std::lock_guard lock(lock_);
    if (shutting_down_ || proc_ != child) {
      return; // someone else started (or released) the server meanwhile
    }
  }
  spawn(timing_.respawn_wait_s);
}

void ServerManager::note_result(bool server_error) {
  bool restart_now = false;
  int count = 0;
  {
    std::lock_guard lock(counters_lock_);
    ++requests_since_start_;
    last_used_ = wall_now();
    if (!server_error) {
      consecutive_errors_ = 0;
      return;
    }
    count = ++consecutive_errors_;
    if (count >= WEDGE_THRESHOLD && owned()) {
      consecutive_errors_ = 0;
      restart_now = true;
    }
  }
  if (restart_now) {
    log()->warn(
        "server manager: {} consecutive server errors \u2014 backend looks wedged, restarting",
        count);
    restart();
  }
}

bool ServerManager::should_recycle() {
  const std::int64_t limit = current_settings().recycle_after_files;
  if (limit <= 0 || !owned()) {
    return false;
  }
  std::lock_guard lock(counters_lock_);
  return requests_since_start_ >= limit;
}

void ServerManager::recycle() {
  int served = 0;
  {
    std::lock_guard lock(counters_lock_);
    served = requests_since_start_;
    requests_since_start_ = 0;
  }
  log()->info("server manager: recycling after {} requests", served);
  restart();
}

void ServerManager::restart() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(lock_);
    if (owned_) {
      child = proc_;
    }
  }
  if (child && child->running()) {
    {
      std::lock_guard lock(counters_lock_);
      requests_since_start_ = 0;
    }
    child->signal(SIGKILL);
    // Wait until it is gone, so a start right after this cannot attach to
    // the dying child.
    child->wait_for(timing_.term_grace_s);
  }
}

double ServerManager::seconds_idle() const {
  std::lock_guard lock(counters_lock_);
  return wall_now() - last_used_;
}

void ServerManager::stop_child(const std::shared_ptr<ChildProcess>& child) {
  if (!child || !child->running()) {
    return;
  }
  child->signal(SIGTERM);
  if (!child->wait_for(timing_.term_grace_s)) {
    child->signal(SIGKILL);
    child->wait_for(timing_.term_grace_s);
  }
}

bool ServerManager::release() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(lock_);
    if (!owned_ || !proc_ || !proc_->running()) {
      return false;
    }
    child = proc_;
    proc_.reset();
    owned_ = false;
  }
  {
    std::lock_guard lock(counters_lock_);
    requests_since_start_ = 0;
  }
  log()->info("server manager: releasing idle server (idle {:.0f}s)", seconds_idle());
  stop_child(child);
  remove_pid_file();
  return true;
}

bool ServerManager::maybe_release(double after_seconds) {
  if (after_seconds <= 0 || seconds_idle() < after_seconds) {
    return false;
  }
  return release();
}

void ServerManager::shutdown() {
  std::shared_ptr<ChildProcess> child;
  bool had_state = false;
  {
    std::lock_guard lock(lock_);
    had_state = !shutting_down_;
    shutting_down_ = true;
    if (owned_) {
      child = proc_;
    }
  }
  stop_child(child);
  if (had_state && child) {
    remove_pid_file();
  }
}

} // namespace quillet::server
