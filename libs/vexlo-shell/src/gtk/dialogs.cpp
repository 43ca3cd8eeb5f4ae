// Dialogs: the non-blocking error dialog, message boxes answered by the pressed button, and the
// native file chooser.
#include "gtk_app.hpp"

namespace vexlo_shell::gtk {

void GtkApp::error_dialog(const std::string& title, const std::string& message,
                          std::function<void()> on_close) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_application(GTK_WINDOW(dialog), gtk_.get());
    auto* cb = new std::function<void()>(std::move(on_close));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            auto* f = static_cast<std::function<void()>*>(data);
            auto run = std::exchange(*f, nullptr);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (run) run();
        }),
        cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

void GtkApp::message_box(MessageBox box, std::function<void(bool)> done) {
    GtkWidget* dialog = nullptr;
    if (box.secure) {
        dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_NONE, "%s", box.text.c_str());
        if (box.detail && !box.detail->empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                     box.detail->c_str());
    } else {
        dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_NONE, "%s", box.text.c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
    if (Win* owner = box.parent.empty() ? nullptr : find(box.parent); owner && owner->window)
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(owner->window));
    GtkWidget* cancel =
        gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    using Done = std::function<void(bool)>;
    auto* cb = new Done(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* f = static_cast<Done*>(data);
            auto run = std::exchange(*f, nullptr);
            gtk_widget_destroy(GTK_WIDGET(d));
            // The button pressed decides, never its label: equal labels cannot turn Cancel
            // into acceptance.
            if (run) run(response == GTK_RESPONSE_ACCEPT);
        }),
        cb,
        +[](gpointer data, GClosure*) {
            auto* f = static_cast<Done*>(data);
            // Destroyed without a response: counts as declined.
            if (*f) (*f)(false);
            delete f;
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(cancel);
}

namespace {

// Where a folder chooser or a save dialog opens when it is given no folder: the user's music
// folder, else home. A folder chooser without one opens on its recent files, where no folder is
// current, so Open stays greyed until the user finds a place by hand; a save dialog would open in
// the program's working folder, where the user would not look for an export.
GObj<GFile> folder_start() {
    const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC);
    if (music && g_file_test(music, G_FILE_TEST_IS_DIR))
        return GObj<GFile>(g_file_new_for_path(music));
    return GObj<GFile>(g_file_new_for_path(g_get_home_dir()));
}

} // namespace

void GtkApp::file_dialog(
    FileDialog o, std::function<void(std::expected<std::vector<std::string>, std::string>)> done) {
    const auto action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                        : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = nullptr;
    if (auto* w = find("main")) parent = GTK_WINDOW(w->window);
    // Owned by its response handler, which drops it once the answer is read.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(o.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, o.multiple && !o.save && !o.directory);
    if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (o.create_folders) gtk_file_chooser_set_create_folders(fc, *o.create_folders);
    if (o.save && o.current_name) gtk_file_chooser_set_current_name(fc, o.current_name->c_str());
    bool started = false;
    if (o.default_path) {
        // The starting folder: the path itself when it is a folder, else its parent.
        GObj<GFile> f(g_file_new_for_path(o.default_path->c_str()));
        if (g_file_query_file_type(f.get(), G_FILE_QUERY_INFO_NONE, nullptr) ==
            G_FILE_TYPE_DIRECTORY) {
            started = gtk_file_chooser_set_current_folder_file(fc, f.get(), nullptr);
        } else if (GObj<GFile> parent_dir{g_file_get_parent(f.get())}) {
            started = gtk_file_chooser_set_current_folder_file(fc, parent_dir.get(), nullptr);
        }
    }
    if (!started && (o.directory || o.save)) {
        GObj<GFile> start = folder_start();
        gtk_file_chooser_set_current_folder_file(fc, start.get(), nullptr);
    }
    for (const auto& [name, exts] : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new(); // floating: the chooser takes it
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& e : exts)
            gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        gtk_file_chooser_add_filter(fc, filter);
    }
    using Done = std::function<void(std::expected<std::vector<std::string>, std::string>)>;
    auto* cb = new Done(std::move(done));
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Done> f(static_cast<Done*>(data));
                         std::vector<std::string> paths;
                         std::optional<std::string> error;
                         {
                             GObj<GtkNativeDialog> owned(d);
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                                 for (GSList* it = files; it; it = it->next) {
                                     GChars p(g_file_get_path(G_FILE(it->data)));
                                     if (!p) {
                                         if (!error) error = "a chosen entry is not a local path";
                                     } else {
                                         paths.emplace_back(lossy_path(p.get()));
                                     }
                                 }
                                 g_slist_free_full(files, g_object_unref);
                             }
                         }
                         if (error)
                             (*f)(std::unexpected(*error));
                         else
                             (*f)(std::move(paths));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

} // namespace vexlo_shell::gtk
