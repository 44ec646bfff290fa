#pragma once
// Desktop services through GIO and D-Bus, without GTK: the freedesktop
// Trash, the default application for a URI, and the file manager. Shared by
// the window and quillet-cli. Thread-safe; each returns an error text, empty
// on success.

#include <string>

namespace quillet::platform {

// Moves the file to the freedesktop Trash (restorable from the file manager).
// Errors read "[Errno N] <text>: '<path>'".
std::string trash_file(const std::string& path);

// Opens a URI in its default application (a local path is taken as a file).
std::string open_in_default_app(const std::string& uri_or_path);

// Shows the file selected in the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems), else opens its folder.
std::string reveal_in_file_manager(const std::string& path);

} // namespace quillet::platform
