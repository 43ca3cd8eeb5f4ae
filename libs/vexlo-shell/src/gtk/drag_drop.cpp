// Drag and drop: files dragged over a web view reported as window events, and one file dragged
// out of a window to other programs.
#include "gtk_app.hpp"

#include <array>

namespace vexlo_shell::gtk {

void GtkApp::drag_file(const std::string& label, const std::string& path,
                       const std::string& icon_png,
                       std::function<void(std::expected<void, std::string>)> started,
                       std::function<void(bool)> finished) {
    auto* w = find(label);
    if (!w || !w->window) return started(std::unexpected("window not found: " + label));
    struct Drag {
        std::string uri;
        std::function<void(bool)> finished;
        bool dropped = false;
    };
    GObj<GFile> file(g_file_new_for_path(path.c_str()));
    auto* d = new Drag{GChars(g_file_get_uri(file.get())).get(), std::move(finished)};
    GtkWidget* source = GTK_WIDGET(w->view);
    auto on_get =
        +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
            auto* d = static_cast<Drag*>(p);
            std::array<gchar*, 2> uris{d->uri.data(), nullptr};
            gtk_selection_data_set_uris(data, uris.data());
        };
    const gulong get = g_signal_connect(source, "drag-data-get", G_CALLBACK(on_get), d);
    GdkDragContext* ctx = nullptr;
    {
        Owned<GtkTargetList, gtk_target_list_unref> targets(gtk_target_list_new(nullptr, 0));
        gtk_target_list_add_uri_targets(targets.get(), 0);
        ctx = gtk_drag_begin_with_coordinates(source, targets.get(), GDK_ACTION_COPY, 1, nullptr,
                                              -1, -1);
    }
    if (!ctx) {
        g_signal_handler_disconnect(source, get);
        delete d;
        return started(std::unexpected(std::string("the drag could not start")));
    }
    {
        GBytesRef bytes(g_bytes_new(icon_png.data(), icon_png.size()));
        GObj<GInputStream> in(g_memory_input_stream_new_from_bytes(bytes.get()));
        if (GObj<GdkPixbuf> icon{gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr)})
            gtk_drag_set_icon_pixbuf(ctx, icon.get(), 0, 0);
    }
    struct End {
        GtkWidget* source;
        gulong get;
        Drag* d;
    };
    auto* end = new End{source, get, d};
    g_signal_connect(ctx, "drop-performed", G_CALLBACK(+[](GdkDragContext*, gint, gpointer p) {
                         static_cast<End*>(p)->d->dropped = true;
                     }),
                     end);
    g_signal_connect(ctx, "dnd-finished", G_CALLBACK(+[](GdkDragContext*, gpointer p) {
                         static_cast<End*>(p)->d->dropped = true;
                     }),
                     end);
    g_signal_connect(
        source, "drag-failed",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean {
            return TRUE; // no return animation
        }),
        nullptr);
    g_signal_connect_data(
        ctx, "dnd-finished", G_CALLBACK(+[](GdkDragContext*, gpointer) {}), end,
        +[](gpointer p, GClosure*) {
            // The context is gone: the drag has ended one way or another.
            std::unique_ptr<End> e(static_cast<End*>(p));
            std::unique_ptr<Drag> d(e->d);
            if (GTK_IS_WIDGET(e->source)) g_signal_handler_disconnect(e->source, e->get);
            if (d->finished) d->finished(d->dropped);
        },
        GConnectFlags(0));
    started({});
}

// Files dragged over the web view: the shell takes the drag (the page learns of it through
// the application's events), asking for the URI list on entering and on dropping.
void GtkApp::drag_event(Win* w, WindowEventKind kind, std::vector<std::string> paths) {
    if (builder_.on_window_event)
        builder_.on_window_event(*this, {kind, w->label, false, std::move(paths)});
}

gboolean GtkApp::on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                                gpointer data) {
    auto* w = static_cast<Win*>(data);
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    if (!w->drag_inside) {
        w->drag_inside = true;
        w->want = Win::Want::Enter;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else {
        w->app->drag_event(w, WindowEventKind::DragMoved, {});
    }
    return TRUE;
}

void GtkApp::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // GTK sends a leave right before a drop; the drop reports itself.
    if (w->want == Win::Want::Drop) return;
    w->drag_inside = false;
    w->app->drag_event(w, WindowEventKind::DragLeft, {});
}

gboolean GtkApp::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                              gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->want = Win::Want::Drop;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void GtkApp::on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                          guint, guint time, gpointer p) {
    auto* w = static_cast<Win*>(p);
    std::vector<std::string> paths;
    if (GStrv uris{gtk_selection_data_get_uris(data)}) {
        for (gchar** u = uris.get(); *u; ++u)
            if (GChars path{g_filename_from_uri(*u, nullptr, nullptr)})
                paths.push_back(lossy_path(path.get()));
    }
    const auto want = std::exchange(w->want, Win::Want::None);
    if (want == Win::Want::Enter) {
        w->app->drag_event(w, WindowEventKind::DragEntered, std::move(paths));
    } else if (want == Win::Want::Drop) {
        w->drag_inside = false;
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        w->app->drag_event(w, WindowEventKind::FilesDropped, std::move(paths));
    }
}

} // namespace vexlo_shell::gtk
