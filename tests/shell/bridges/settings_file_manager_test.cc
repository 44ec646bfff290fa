// The Settings page's file-manager actions: installed, they reach the app;
// an action counts when every file manager has it; installer failures are
// reported.

#include "shell/bridges/settings_api.h"

#include <cstdlib>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/bridges/settings_api_fixture.h"
#include "shell/services/config_poll.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Runs `script` with `args` in `cwd` under bash; returns its exit status.
int run_script(const fs::path& script, const std::vector<std::string>& args, const fs::path& cwd) {
  // The whole call is one shell string, with each part in single quotes so that a name such as
  // "Scans 2025" stays one word; no path or argument may hold a single quote itself. The && keeps
  // the script from running in the wrong folder when cd fails.
  std::string command = "cd '" + cwd.string() + "' && '" + script.string() + "'";
  for (const auto& a : args) {
    command += " '" + a + "'";
  }
  const int status = std::system(command.c_str());
  // std::system gives a wait status, not an exit code, so it is decoded first. A run that did not
  // exit normally becomes -1, which never passes for the 0 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SettingsApiTest, TheInstalledActionsReachTheApp) {
  // Stays in scope to the end of the test, covering both the install and the script runs further
  // down.
  ScopedEnv cli("QUILLET_CLI", QUILLET_CLI);
  auto api = make_api();
  Json status = api->quick_action_status();
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["count"], 0);
  EXPECT_EQ(status["total"], 2);

  const Json installed = api->install_quick_action();
  // An assert, since everything below runs or inspects the installed files.
  ASSERT_EQ(installed["ok"], true) << installed.dump();
  EXPECT_EQ(installed["message"],
            "Installed. Right-click a folder in your file manager \u2192 Scripts \u2192 "
            "\u201cWatch in Quillet\u201d or \u201cRename in Quillet\u201d.");
  EXPECT_EQ(installed["status"]["installed"], true);
  EXPECT_EQ(installed["status"]["count"], 2);
  const fs::path scripts = home() / ".local/share/nautilus/scripts";
  // The mask leaves only the owner's execute bit, and none means it is missing. run_script starts
  // the file by its path, so it could not run without that bit.
  EXPECT_NE(fs::status(scripts / "Rename in Quillet").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  for (const auto& action : QUICK_ACTIONS) {
    for (const auto& file : quick_action_files(action)) {
      EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
  }

  // The app runs (its heartbeat is fresh), so the action only leaves the request.
  ConfigPoll::beat();
  // The space in the folder name checks the quoting all the way from the script's argument to the
  // path in the inbox.
  fs::create_directories(home() / "Scans 2025");
  write_text(home() / "Scans 2025" / "page.pdf", "%PDF");
  // The argument is relative to the working directory, yet the inbox must hold the absolute folder
  // path.
  EXPECT_EQ(run_script(scripts / "Rename in Quillet", {"Scans 2025"}, home()), 0);
  EXPECT_EQ(run_script(scripts / "Rename in Quillet", {"page.pdf"}, home() / "Scans 2025"), 0)
      << "a selected file stands for its folder";
  const nlohmann::json inbox = nlohmann::json::parse(read_text(config::inbox_path()));
  // Two runs for the same folder leave two requests: they are neither merged nor replaced, and
  // keep the order of the runs.
  ASSERT_EQ(inbox["requests"].size(), 2u);
  EXPECT_EQ(inbox["requests"][0]["action"], "rename");
  EXPECT_EQ(inbox["requests"][0]["path"], (home() / "Scans 2025").string());
  EXPECT_EQ(inbox["requests"][1]["path"], (home() / "Scans 2025").string());

  EXPECT_EQ(run_script(scripts / "Watch in Quillet", {}, home() / "Scans 2025"), 0)
      << "nothing selected: the folder shown";
  // Watching shows in the saved settings, so they are loaded afresh from disk.
  EXPECT_EQ(config::Settings::load().watched_folders,
            config::StringList{(home() / "Scans 2025").string()});
}

TEST_F(SettingsApiTest, AnActionCountsWhenEveryFileManagerHasIt) {
  struct Case {
    const char* name;
    std::vector<const char*> files; // under ~/.local/share
    // Counts complete actions, not files: three files of one action give 1, two of the three give
    // 0.
    int count;
  };
  for (const auto& c : std::vector<Case>{
           {"all three files of one action",
            {"nautilus/scripts/Watch in Quillet", "nemo/actions/quillet-watch.nemo_action",
             "kio/servicemenus/quillet-watch.desktop"},
            1},
           {"the Dolphin menu missing",
            {"nautilus/scripts/Watch in Quillet", "nemo/actions/quillet-watch.nemo_action"},
            0},
           {"only the Nautilus script", {"nautilus/scripts/Rename in Quillet"}, 0},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one home. Without this, the second case would still find the Dolphin file of
    // the first and count 1.
    fs::remove_all(home() / ".local");
    for (const char* f : c.files) {
      write_text(home() / ".local/share" / f, "#!/bin/sh\n");
    }
    const Json status = make_api()->quick_action_status();
    // One complete action out of two, as in the first case, is still not "installed".
    EXPECT_EQ(status["installed"], false);
    EXPECT_EQ(status["count"], c.count);
    EXPECT_EQ(status["total"], 2);
  }
}

TEST_F(SettingsApiTest, InstallerFailuresAreReported) {
  struct Case {
    const char* name;
    std::string watch_script; // empty: no installer scripts at all
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"missing", "", "Installer scripts not found in this build."},
           {"non-zero exit", "echo broken >&2; exit 3",
            "Couldn't install the file-manager actions."},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home() / ("scripts-" + std::string(c.name));
    fs::create_directories(dir);
    // An empty script leaves the folder there but without installers. Otherwise the rename
    // installer succeeds, so only the watch installer's exit status 3 can cause the failure.
    if (!c.watch_script.empty()) {
      write_text(dir / "install_watch_quick_action.sh", c.watch_script);
      write_text(dir / "install_rename_quick_action.sh", "exit 0");
    }
    ScopedEnv scripts("QUILLET_SCRIPTS", dir.string());
    const Json out = make_api()->install_quick_action();
    EXPECT_EQ(out["ok"], false);
    // An exact match, so the "broken" the script prints to stderr must not turn up in the message.
    EXPECT_EQ(out["message"], c.message);
  }
}

} // namespace
} // namespace quillet::shell
