/*
 * Takes over file drops on a widget and picks the folder that a list of paths stands for. The drag
 * handler turns the dropped URIs into local paths, ends the drag and passes the paths to the
 * caller's callback; folder_from is a separate step that the caller applies.
 */
#include "platform/drop.h"

#include <filesystem>

#include <gtk/gtk.h>

namespace quillet::platform {

namespace fs = std::filesystem;

std::optional<std::string> folder_from(const std::vector<std::string>& paths) {
  // Two passes, so a directory wins wherever it stands: a file /a/x.pdf followed by a directory /b
  // gives /b, while /a/x.pdf alone gives /a. The error_code overloads make an unreadable path
  // count as no match instead of throwing.
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      return p;
    }
  }
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      return fs::path(p).parent_path().string();
    }
  }
  return std::nullopt;
}

namespace {

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer user) {
  std::vector<std::string> paths;
  if (g_auto(GStrv) uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // URIs that name no local file, such as http ones, give null and are skipped.
      if (g_autofree gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
      }
    }
  }
  // The drag succeeds only if a local path was found; FALSE tells the source not to delete its
  // data. The callback below runs even with an empty list.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  // The page never sees the drop: no navigation to a file:// URL.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  (*static_cast<const std::function<void(const std::vector<std::string>&)>*>(user))(paths);
}

} // namespace

void accept_file_drops(GtkWidget* widget,
                       const std::function<void(const std::vector<std::string>&)>* on_paths) {
  // The web view is a drop target already; only its data is taken over.
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received),
                   const_cast<std::function<void(const std::vector<std::string>&)>*>(on_paths));
}

} // namespace quillet::platform
