#include "platform/desktop.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gio/gio.h>

#include "core/util/fs_ops.h"

namespace quillet::platform {

namespace {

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
  g_autoptr(GFile) file = g_file_new_for_path(uri_or_path.c_str());
  g_autofree char* uri = g_file_get_uri(file);
  return uri ? uri : "";
}

} // namespace

std::string trash_file(const std::string& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autoptr(GError) error = nullptr;
  if (g_file_trash(file, nullptr, &error)) {
    return {};
  }
  const int err = errno_of(error);
  if (err == EIO || err == ENOTSUP) {
    // GIO's own words say more than a generic errno text (no Trash on this
    // file system, for one).
    return "[Errno " + std::to_string(err) + "] " + error->message + ": '" + path + "'";
  }
  return util::os_error_text(err, path);
}

std::string open_in_default_app(const std::string& uri_or_path) {
  const std::string uri = uri_of(uri_or_path);
  g_autoptr(GError) error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return {};
  }
  return error ? error->message : "could not open " + uri;
}

std::string reveal_in_file_manager(const std::string& path) {
  const std::string uri = uri_of(path);
  g_autoptr(GError) bus_error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    g_autoptr(GError) call_error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &call_error);
    if (reply) {
      return {};
    }
  }
  // No file manager speaks the interface: open the folder instead, with the
  // application set for folders — never Quillet itself, which would analyse it.
  g_autoptr(GAppInfo) folder_app = g_app_info_get_default_for_type("inode/directory", FALSE);
  const char* id = folder_app ? g_app_info_get_id(folder_app) : nullptr;
  if (!folder_app || (id && std::string(id).find("io.github.quillet.Quillet") == 0)) {
    return "No file manager is set to open folders on this computer";
  }
  return open_in_default_app(std::filesystem::path(path).parent_path().string());
}

} // namespace quillet::platform
