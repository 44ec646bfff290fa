#pragma once
// The window's menu bar. Items run named page actions (window.__action) or
// the window's own commands; each shows its keyboard shortcut.

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace quillet::platform {

struct MenuCommands {
  std::function<void(const std::string& action)> page_action; // "open-folder", "analyze", …
  std::function<void()> about;
  std::function<void()> help;
  std::function<void()> close; // Ctrl+W
  std::function<void()> quit;  // Ctrl+Q
};

// Builds the menu bar for `window`. Shortcuts that the page handles itself
// (Ctrl+O, Ctrl+Z, …) are shown but left to the page, so that text fields
// keep their own Ctrl+Z; Close and Quit are the window's accelerators.
// `commands` must outlive the window. Main thread only.
GtkWidget* build_menu_bar(GtkWidget* window, const MenuCommands& commands);

} // namespace quillet::platform
