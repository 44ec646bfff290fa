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
  // +1 larger (Ctrl+Plus), -1 smaller (Ctrl+Minus), 0 actual size (Ctrl+0)
  std::function<void(int step)> zoom;
};

// Builds the menu bar for `window`. Shortcuts that the page handles itself
// (Ctrl+O, Ctrl+Z, …) are shown but left to the page, so that text fields
// keep their own Ctrl+Z; Close, Quit, Help and the zoom keys are the
// window's accelerators. `commands` must outlive the window. Main thread only.
GtkWidget* build_menu_bar(GtkWidget* window, const MenuCommands& commands);

} // namespace quillet::platform
