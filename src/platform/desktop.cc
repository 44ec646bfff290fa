/*
 * Moves files to the trash, opens paths or URIs in their default application and shows a file in
 * the file manager, through GIO and the session bus. The public functions share one convention: an
 * empty string means success, and other text says what failed. GLib objects and errors go into
 * owning pointers, so the early returns release them. The calls are synchronous and hold up the
 * calling thread.
 */
#include "platform/desktop.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <gio/gio.h>

#include "core/util/fs_ops.h"

namespace quillet::platform {

namespace {

struct GObjectDeleter {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// The errno that matches a GIO error, for the "[Errno N]" form.
int errno_of(const GError* error) {
  // Code numbers have meaning only within their domain, so an error from another domain can't go
  // through the switch.
  if (error->domain != G_IO_ERROR) {
    return EIO;
  }
  switch (error->code) {
  case G_IO_ERROR_NOT_FOUND:
    return ENOENT;
  case G_IO_ERROR_PERMISSION_DENIED:
    return EACCES;
  case G_IO_ERROR_NOT_SUPPORTED:
    return ENOTSUP;
  case G_IO_ERROR_READ_ONLY:
    return EROFS;
  case G_IO_ERROR_BUSY:
    return EBUSY;
  default:
    return EIO;
  }
}

std::string uri_of(const std::string& uri_or_path) {
  if (uri_or_path.find("://") != std::string::npos) {
    return uri_or_path;
  }
  GPtr<GFile> file(g_file_new_for_path(uri_or_path.c_str()));
  char* uri = g_file_get_uri(file.get());
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

} // namespace

std::string trash_file(const std::string& path) {
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* raw = nullptr;
  if (g_file_trash(file.get(), nullptr, &raw)) {
    return {};
  }
  ErrorPtr error(raw);
  const int err = errno_of(error.get());
  // EIO is also what errno_of() gives for codes it doesn't map, so those keep GIO's message.
  if (err == EIO || err == ENOTSUP) {
    // GIO's own words say more than a generic errno text (no Trash on this
    // file system, for one).
    return "[Errno " + std::to_string(err) + "] " + error->message + ": '" + path + "'";
  }
  return util::os_error_text(err, path);
}

std::string open_in_default_app(const std::string& uri_or_path) {
  const std::string uri = uri_of(uri_or_path);
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    return {};
  }
  ErrorPtr error(raw);
  return error ? error->message : "could not open " + uri;
}

std::string reveal_in_file_manager(const std::string& path) {
  const std::string uri = uri_of(path);
  GError* raw = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr bus_error(raw);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    raw = nullptr;
    // Waits at most 3000 ms. The message takes over the items builder, and the empty last string
    // is the startup id. Any reply counts as success; an error, such as no owner for the name,
    // falls through to opening the folder.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw);
    ErrorPtr call_error(raw);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager speaks the interface: open the folder instead, with the
  // application set for folders — never Quillet itself, which would analyse it.
  GPtr<GAppInfo> folder_app(g_app_info_get_default_for_type("inode/directory", FALSE));
  const char* id = folder_app ? g_app_info_get_id(folder_app.get()) : nullptr;
  // Matching the start of the id also covers a ".desktop" ending. An application without an id is
  // accepted.
  if (!folder_app || (id && std::string(id).find("io.github.quillet.Quillet") == 0)) {
    return "No file manager is set to open folders on this computer";
  }
  // Opens the containing folder: "/a/b.txt" leads to "/a", without the file being selected.
  return open_in_default_app(std::filesystem::path(path).parent_path().string());
}

} // namespace quillet::platform
