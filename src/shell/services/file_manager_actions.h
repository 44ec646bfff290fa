#pragma once
// The file-manager actions ("Watch in Quillet", "Rename in Quillet"): where
// each file manager keeps them, whether they are installed, and installing
// them by running their installer scripts.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillet::shell {

// A file-manager action: its name as the file manager shows it, the
// installer script that puts it there and the file name (without extension)
// of its Nemo action and Dolphin service menu.
struct QuickAction {
  const char* name;
  const char* installer;
  const char* id;
};
// "Watch in Quillet", then "Rename in Quillet".
extern const QuickAction QUICK_ACTIONS[2];

// Where the installed Nautilus scripts live: ~/.local/share/nautilus/scripts.
std::filesystem::path nautilus_scripts_dir();

// The files one action's installer writes, one per file manager: the
// Nautilus script, the Nemo action and the Dolphin service menu.
std::vector<std::filesystem::path> quick_action_files(const QuickAction& action);

// The installer scripts' folder: QUILLET_SCRIPTS when set, the installed
// share/quillet/scripts beside the program, else the source tree's scripts.
std::filesystem::path installer_scripts_dir();

// How many of the actions are installed, of how many.
struct QuickActionCount {
  int installed = 0;
  int total = 0;
};
QuickActionCount count_quick_actions();

// Runs every action's installer, in order; the words for the user when one
// cannot run or fails (the rest are then not run), std::nullopt when all
// succeeded.
std::optional<std::string> install_quick_actions();

} // namespace quillet::shell
