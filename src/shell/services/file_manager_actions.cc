/*
 * Finds, counts and installs the file-manager actions in the user's home folder. One table drives
 * both directions: counting turns each entry into the paths its files should have and looks for
 * them, while installing joins each entry's script name to the scripts folder and runs that script
 * with bash. Nothing is cached, so each count describes the disk as it is at that moment.
 */
#include "shell/services/file_manager_actions.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "core/config/app_dir.h"
#include "core/util/fs_ops.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "shell/page/platform_words.h"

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
  return util::logger("file_manager_actions");
}

// The folder of the running program ("" when unknown).
fs::path program_dir() {
  // Linux keeps a link to the running executable here, so a program at /usr/bin/quillet yields
  // /usr/bin whatever the working directory is.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

// Runs `/bin/bash script` with `extra_env` added, capturing both outputs.
// Throws std::runtime_error when it cannot start or outlives `timeout`
// (it is killed then).
util::RunResult run_bash(const fs::path& script,
                         const std::map<std::string, std::string>& extra_env, double timeout) {
  util::CaptureOptions options;
  options.process.env = util::environment_with(extra_env);
  options.timeout_s = timeout;
  util::RunResult run = util::run({"/bin/bash", script.string()}, options);
  // A timeout comes back as a flag in the result. Throwing here sends it down the same path as a
  // failure to start, which install_quick_actions() catches.
  if (run.timed_out) {
    throw std::runtime_error("Command '" + script.string() + "' timed out after " +
                             std::to_string(static_cast<int>(timeout)) + " seconds");
  }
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
  // A program in /usr/bin looks in /usr/share/quillet/scripts. Only the first action's installer
  // is tested for; install_quick_actions() checks each script again before running it.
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
    // With the Nautilus and Nemo files present but no Dolphin menu, the action does not count. The
    // error_code overload makes a path that cannot be examined count as missing instead of
    // throwing.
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
    // An empty folder would leave a bare script name, which would be looked up in the working
    // directory. The test is made per action, so a missing second script is noticed only after the
    // first installer has run, and what that one installed stays.
    if (dir.empty() || !fs::is_regular_file(script, ec)) {
      return std::string("Installer scripts not found in this build.");
    }
    try {
      const util::RunResult run = run_bash(script, env, INSTALLER_TIMEOUT_SECONDS);
      if (!run.status.success()) {
        // The script's error output goes to the log only; the user gets fixed words.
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
