/*
 * Builds the window's menu bar from a table and routes each chosen item to one of the caller's
 * commands. Every item but a separator gets its own Activation, which on_activate reads to pick
 * the command. Shortcuts follow two paths: some are bound to the window's accelerator group, while
 * the page's own are only drawn beside the label. The items keep a pointer to the MenuCommands
 * passed in, so that object must outlive the menu bar.
 */
#include "platform/menu.h"

#include <vector>

#include <gtk/gtk.h>

namespace quillet::platform {

namespace {

// The kind selects the command to run and also decides whether the window or the page handles the
// item's shortcut.
enum class Kind { Action, About, Help, Close, Quit, ZoomIn, ZoomOut, ZoomReset, Separator };

// The table fills this by position, so the order of the fields matters; fields left out at the end
// stay null or empty.
struct Item {
  Kind kind;
  const char* label = nullptr;
  const char* action = nullptr; // page action name, for Kind::Action
  const char* accel = nullptr;  // gtk_accelerator_parse syntax
  // Further keys that do the same, not shown: the keypad's, and Ctrl+= for
  // the keyboards where + needs Shift.
  std::vector<const char*> more_accels = {};
};

// Owned by the signal connection of one menu item. `action` is a copy, but `commands` is borrowed
// from the caller of build_menu_bar.
struct Activation {
  const MenuCommands* commands;
  Kind kind;
  std::string action;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* a = static_cast<const Activation*>(data);
  const MenuCommands& c = *a->commands;
  switch (a->kind) {
  case Kind::Action:
    // Each command is tested before the call, so one left unset makes its item do nothing.
    if (c.page_action) {
      c.page_action(a->action);
    }
    break;
  case Kind::About:
    if (c.about) {
      c.about();
    }
    break;
  case Kind::Help:
    if (c.help) {
      c.help();
    }
    break;
  case Kind::Close:
    if (c.close) {
      c.close();
    }
    break;
  case Kind::Quit:
    if (c.quit) {
      c.quit();
    }
    break;
  case Kind::ZoomIn:
  case Kind::ZoomOut:
  case Kind::ZoomReset:
    if (c.zoom) {
      // The argument is a direction, not a zoom level: 1 for in, -1 for out and 0 for a reset to
      // actual size.
      c.zoom(a->kind == Kind::ZoomIn ? 1 : a->kind == Kind::ZoomOut ? -1 : 0);
    }
    break;
  // Separators are never connected to this handler; the case completes the switch.
  case Kind::Separator:
    break;
  }
}

} // namespace

GtkWidget* build_menu_bar(GtkWidget* window, const MenuCommands& commands) {
  const std::vector<std::pair<const char*, std::vector<Item>>> menus = {
      {"_File",
       {{Kind::Action, "Open Folder\u2026", "open-folder", "<Control>o"},
        {Kind::Action, "Analyze", "analyze", "<Control>r"},
        {Kind::Action, "Clear List", "clear", "<Control>k"},
        {Kind::Separator},
        {Kind::Action, "Settings", "show-settings", "<Control>comma"},
        {Kind::Separator},
        {Kind::Close, "Close Window", nullptr, "<Control>w"},
        {Kind::Quit, "Quit", nullptr, "<Control>q"}}},
      {"_Edit",
       {{Kind::Action, "Undo Last Rename Batch", "undo", "<Control>z"},
        {Kind::Action, "Find in Names", "find", "<Control>f"}}},
      {"_View",
       {{Kind::Action, "Rename", "show-rename"},
        {Kind::Action, "Search", "show-search"},
        {Kind::Action, "History", "show-history"},
        {Kind::Action, "Settings", "show-settings"},
        {Kind::Separator},
        {Kind::ZoomIn, "Zoom In", nullptr, "<Control>plus", {"<Control>equal", "<Control>KP_Add"}},
        {Kind::ZoomOut, "Zoom Out", nullptr, "<Control>minus", {"<Control>KP_Subtract"}},
        {Kind::ZoomReset, "Actual Size", nullptr, "<Control>0", {"<Control>KP_0"}}}},
      {"_Help", {{Kind::About, "About Quillet"}, {Kind::Help, "Quillet Help", nullptr, "F1"}}},
  };
  // The window keeps the group; the menus below only point at it.
  g_autoptr(GtkAccelGroup) accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& [title, items] : menus) {
    // The underscore marks the mnemonic, so "_File" opens with Alt+F. The items inside use plain
    // labels, where an underscore would be shown as it is.
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accels);
    for (const auto& item : items) {
      if (item.kind == Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label);
      if (item.accel) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(item.accel, &key, &mods);
        // Page actions are kept out of the group so that a key isn't handled by both window and
        // page. Ctrl+Q is bound here, for example, while Ctrl+Z is only displayed.
        const bool owned_by_window = item.kind != Kind::Action && item.kind != Kind::About;
        if (owned_by_window) {
          gtk_widget_add_accelerator(mi, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
          // `key` and `mods` are reused, which is fine once the main shortcut is bound. Without
          // GTK_ACCEL_VISIBLE these extra keys work unseen: Zoom In shows Ctrl++ but also answers
          // to Ctrl+=.
          for (const char* more : item.more_accels) {
            gtk_accelerator_parse(more, &key, &mods);
            gtk_widget_add_accelerator(mi, "activate", accels, key, mods, GtkAccelFlags{});
          }
        } else {
          // Shown only: the page's own key handling runs it, and leaves a
          // text field's Ctrl+Z to the field.
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(mi));
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        }
      }
      // A null action becomes "" because a std::string can't be built from a null pointer. The
      // closure's destroy notifier below deletes the Activation when the item goes away.
      auto* activation = new Activation{&commands, item.kind, item.action ? item.action : ""};
      g_signal_connect_data(
          mi, "activate", G_CALLBACK(on_activate), activation,
          +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  // The bar is returned with a floating reference, which the container it is put in takes over.
  // Nothing here shows the bar or its items, so that is left to the caller.
  return bar;
}

} // namespace quillet::platform
