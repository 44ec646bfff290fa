#pragma once
// Native dialogs of the window. Each runs on the GTK main thread and answers
// through a callback, so a worker can wait for it with wait_on_main.

#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace quillet::platform {

// A folder chooser opened at `start` (the home folder when empty); answers
// the chosen folder, or nothing when cancelled. Main thread only.
void pick_folder_dialog(GtkWidget* parent, const std::string& start,
                        std::function<void(std::optional<std::string>)> answer);

// A file chooser titled `title`, opened at the folder `start`; answers the
// chosen file, or nothing when cancelled. Main thread only.
void pick_file_dialog(GtkWidget* parent, const std::string& title, const std::string& start,
                      std::function<void(std::optional<std::string>)> answer);

// An OK/Cancel question; answers true for OK. Main thread only.
void confirm_dialog(GtkWidget* parent, const std::string& title, const std::string& message,
                    std::function<void(bool)> answer);

// An information box with an OK button. Main thread only.
void info_dialog(GtkWidget* parent, const std::string& title, const std::string& text);

} // namespace quillet::platform
