#pragma once
// File drops on the window: the web view never sees them (no navigation to a
// file URL); the folder they name goes to the page as a drop.

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace quillet::platform {

// The folder a drop opens: the first directory, else the folder of the
// first existing path, else nothing.
std::optional<std::string> folder_from(const std::vector<std::string>& paths);

// Takes `text/uri-list` drops on `widget` and hands the local paths to
// `on_paths`, which must outlive the widget. Main thread only.
void accept_file_drops(GtkWidget* widget,
                       const std::function<void(const std::vector<std::string>&)>* on_paths);

} // namespace quillet::platform
