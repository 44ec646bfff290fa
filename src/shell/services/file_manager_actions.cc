#include "shell/services/file_manager_actions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/log.h"
#include "shell/page/platform_words.h"

extern char** environ;

#ifndef QUILLET_SOURCE_SCRIPTS
#define QUILLET_SOURCE_SCRIPTS ""
#endif

namespace quillet::shell {

const QuickAction QUICK_ACTIONS[2] = {
    {"Watch in Quillet", "install_watch_quick_action.sh", "quillet-watch"},
    {"Rename in Quillet", "install_rename_quick_action.sh", "quillet-rename"}};

namespace {

namespace fs = std::filesystem;

constexpr double INSTALLER_TIMEOUT_SECONDS = 30.0;

auto log() {
  return util::logger("shell.file_manager_actions");
}

// The folder of the running program ("" when unknown).
fs::path program_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

struct ScriptRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `/bin/bash script` with `extra_env` added, capturing both outputs.
// Throws std::runtime_error when it cannot start or outlives `timeout`
// (it is killed then).
ScriptRun run_bash(const fs::path& script, const std::map<std::string, std::string>& extra_env,
                   double timeout) {
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!extra_env.count(key)) {
      env_text.push_back(entry);
    }
  }
  for (const auto& [k, v] : extra_env) {
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string bash = "/bin/bash";
  std::string path = script.string();
  char* argv[] = {bash.data(), path.data(), nullptr};

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(util::os_error_text(errno, bash));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error(util::os_error_text(e, bash));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, bash.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(util::os_error_text(rc, bash));
  }
  ScriptRun run;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) {
      ::close(f.fd);
    }
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    throw std::runtime_error("Command '" + path + "' timed out after " +
                             std::to_string(static_cast<int>(timeout)) + " seconds");
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

} // namespace

fs::path nautilus_scripts_dir() {
  return config::home_dir() / ".local" / "share" / "nautilus" / "scripts";
}

std::vector<fs::path> quick_action_files(const QuickAction& action) {
  const fs::path share = config::home_dir() / ".local" / "share";
  const std::string id = action.id;
  return {nautilus_scripts_dir() / action.name, share / "nemo" / "actions" / (id + ".nemo_action"),
          share / "kio" / "servicemenus" / (id + ".desktop")};
}

fs::path installer_scripts_dir() {
  if (const char* env = std::getenv("QUILLET_SCRIPTS"); env && *env) {
    return env;
  }
  std::error_code ec;
  const fs::path installed = program_dir().parent_path() / "share" / "quillet" / "scripts";
  if (fs::exists(installed / QUICK_ACTIONS[0].installer, ec)) {
    return installed;
  }
  return QUILLET_SOURCE_SCRIPTS;
}

QuickActionCount count_quick_actions() {
  QuickActionCount count;
  count.total = static_cast<int>(std::size(QUICK_ACTIONS));
  // An action counts once every file manager's file of it is there, as its
  // installer leaves them; a missing one is put back by installing again.
  for (const auto& action : QUICK_ACTIONS) {
    const auto files = quick_action_files(action);
    if (std::all_of(files.begin(), files.end(), [](const fs::path& f) {
          std::error_code ec;
          return fs::is_regular_file(f, ec);
        })) {
      ++count.installed;
    }
  }
  return count;
}

std::optional<std::string> install_quick_actions() {
  const fs::path dir = installer_scripts_dir();
  std::map<std::string, std::string> env;
  // The actions call quillet-cli; the one beside this program is the one
  // that matches it.
  if (const char* cli = std::getenv("QUILLET_CLI"); cli && *cli) {
    env["QUILLET_CLI"] = cli;
  } else if (std::error_code ec; fs::exists(program_dir() / "quillet-cli", ec)) {
    env["QUILLET_CLI"] = (program_dir() / "quillet-cli").string();
  }
  for (const auto& action : QUICK_ACTIONS) {
    const fs::path script = dir / action.installer;
    std::error_code ec;
    if (dir.empty() || !fs::is_regular_file(script, ec)) {
      return std::string("Installer scripts not found in this build.");
    }
    try {
      const ScriptRun run = run_bash(script, env, INSTALLER_TIMEOUT_SECONDS);
      if (run.exit_status != 0) {
        log()->warn("quick action install failed ({}): {}", action.installer, run.err);
        return std::string(platform_words::QUICK_ACTIONS_FAILED);
      }
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  return std::nullopt;
}

} // namespace quillet::shell
