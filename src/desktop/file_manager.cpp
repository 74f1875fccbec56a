/*
 * Builds file URIs with GLib and passes one to the session's file manager in a blocking D-Bus
 * call. Both public functions turn a GLib failure into their own error through glib_failure.
 */
#include "desktop/file_manager.hpp"

#include <gio/gio.h>

namespace ostrel::desktop {

namespace {

constexpr const char* FILE_MANAGER_NAME = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";

// Takes ownership of `error` and copies its message before freeing it; `otherwise` is used when
// GLib gave no error.
std::unexpected<Error> glib_failure(GError* error, std::string_view otherwise) {
  std::string message = error != nullptr ? error->message : std::string(otherwise);
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace

Result<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return glib_failure(error, "not a local path");
  std::string text(uri);
  g_free(uri);
  return text;
}

Status show_items(std::string_view uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return glib_failure(error, "no session bus");
  // A string_view need not end in a zero byte, but the array below takes C strings.
  const std::string item(uri);
  const gchar* items[] = {item.c_str(), nullptr};
  // The second argument is the startup notification id; there is none to pass on.
  GVariant* reply = g_dbus_connection_call_sync(bus, FILE_MANAGER_NAME, FILE_MANAGER_PATH, FILE_MANAGER_NAME,
                                                "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, &error);
  // Gives back only this call's reference; the session connection is shared within the process.
  g_object_unref(bus);
  if (reply == nullptr) return glib_failure(error, "the file manager did not answer");
  g_variant_unref(reply);
  return {};
}

}  // namespace ostrel::desktop
