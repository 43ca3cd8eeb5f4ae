// Hand-offs to other programs: the system's default handler for a URL or file, and the
// desktop's file manager (FileManager1 on the session bus) to reveal a file.
#include "gtk_app.hpp"

namespace vexlo_shell::gtk {

std::expected<void, std::string> GtkApp::open_uri(const std::string& uri) {
    GErrorRef error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out()))
        return std::unexpected(error ? std::string(error->message) : "could not open " + uri);
    return {};
}

void GtkApp::reveal(const std::string& path,
                    std::function<void(std::expected<void, std::string>)> done) {
    using Done = std::function<void(std::expected<void, std::string>)>;
    GObj<GFile> file(g_file_new_for_path(path.c_str()));
    const bool exists = g_file_query_exists(file.get(), nullptr);
    GChars uri(g_file_get_uri(file.get()));
    if (!exists) return done(std::unexpected("No such file or directory: " + path));
    GErrorRef error;
    GObj<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) return done(std::unexpected(error ? std::string(error->message) : "no session bus"));
    const gchar* uris[] = {uri.get(), nullptr};
    // Asynchronous: the user-interface thread never waits for the file manager.
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GErrorRef error;
            GVariantRef reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out()));
            if (!reply)
                return (*done)(std::unexpected(error ? std::string(error->message)
                                                     : "the file manager did not answer"));
            (*done)({});
        },
        new Done(std::move(done)));
}

} // namespace vexlo_shell::gtk
