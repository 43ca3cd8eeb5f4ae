#pragma once
// Answers a GTK file chooser the way a user would, from inside the program that shows it, and
// finds the dialogs shown: the window probe and the dialog-answering GTK module of the program
// tests share it.
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace quarn_desktop_test {

// Marks `w` as taken by one of the tests' jobs to answer; the mark lives on the object, so a
// dialog shown later at its address is not marked.
inline void mark_claimed(GtkWidget* w) {
    g_object_set_data(G_OBJECT(w), "quarn-test-claimed", w);
}
inline bool claimed(gconstpointer w) {
    return g_object_get_data(G_OBJECT(w), "quarn-test-claimed") != nullptr;
}

// A dialog one of the tests' jobs has taken to answer. It is marked, so that the job of a
// scenario's next step, started as this answer closes the dialog, waits for the next dialog
// rather than answering this one as well; and held, so that a dialog shown later at its freed
// address is never taken for it.
class Claim {
public:
    Claim() = default;
    explicit Claim(GtkWidget* w) : w_(GTK_WIDGET(g_object_ref(w))) { mark_claimed(w); }
    ~Claim() {
        if (w_) g_object_unref(w_);
    }
    Claim(Claim&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    Claim& operator=(Claim&& o) noexcept {
        std::swap(w_, o.w_);
        return *this;
    }

    GtkWidget* get() const { return w_; }
    explicit operator bool() const { return w_ != nullptr; }
    // Still on screen: a dialog is hidden as it is answered, and as it is destroyed.
    bool shown() const { return w_ && gtk_widget_get_visible(w_); }

private:
    GtkWidget* w_ = nullptr;
};

// The visible top-level window of `type` that was listed last (the one shown last), other than
// those a job has claimed; null when there is none.
inline GtkWidget* visible_toplevel(GType type) {
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = tops; it; it = it->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(it->data)) && !claimed(it->data))
            found = GTK_WIDGET(it->data);
    g_list_free(tops);
    return found;
}

// Where an answering job stands at one tick of its timer.
enum class Turn {
    Wait,    // no dialog of its type is shown yet
    Claimed, // it has just claimed the one shown last
    Held,    // the dialog it claimed is still shown
    Gone,    // the dialog it claimed is answered and hidden: the job ends
};

// Every answering job's first step at each tick: a job ends with the dialog it took, and takes
// the next one of `type` that no other job has.
inline Turn take_turn(Claim& target, GType type) {
    if (target) return target.shown() ? Turn::Held : Turn::Gone;
    GtkWidget* shown = visible_toplevel(type);
    if (!shown) return Turn::Wait;
    target = Claim(shown);
    return Turn::Claimed;
}

// Waits for a visible file chooser, hands it to `seen`, then, once it has been open for
// `hold_ms` milliseconds (a user takes time), picks `file` (for a save chooser: its folder and
// name) and accepts, or cancels it when `file` is empty. `done` runs once the chooser it answered
// is gone. Runs on the GTK main loop.
inline void answer_chooser_when_shown(std::string file,
                                      std::function<void(GtkFileChooser*)> seen = {},
                                      std::function<void()> done = {}, int hold_ms = 0) {
    struct Job {
        std::string file;
        std::function<void(GtkFileChooser*)> seen;
        std::function<void()> done;
        gint64 hold_us = 0;
        gint64 shown_at = 0;
        int ticks = 0;         // since the file was set: the chooser loads the folder first
        bool answered = false; // cancelled, or accepted at least once
        Claim target{};        // the chooser this job answers
    };
    g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
            auto* job = static_cast<Job*>(p);
            switch (take_turn(job->target, GTK_TYPE_FILE_CHOOSER_DIALOG)) {
            case Turn::Wait:
                return G_SOURCE_CONTINUE;
            case Turn::Gone:
                if (job->done) job->done();
                delete job;
                return G_SOURCE_REMOVE;
            case Turn::Claimed:
                job->shown_at = g_get_monotonic_time();
                if (job->seen) job->seen(GTK_FILE_CHOOSER(job->target.get()));
                break;
            case Turn::Held:
                break;
            }
            GtkWidget* chooser = job->target.get();
            GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
            if (g_get_monotonic_time() - job->shown_at < job->hold_us) return G_SOURCE_CONTINUE;
            if (job->answered) {
                // Accepting again until it closes: a chooser still loading its folder ignores
                // an early answer.
                if (job->ticks > 0 && ++job->ticks % 5 == 0)
                    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
                return G_SOURCE_CONTINUE;
            }
            job->answered = true;
            if (job->file.empty()) {
                gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
                return G_SOURCE_CONTINUE;
            }
            gtk_file_chooser_set_filename(fc, job->file.c_str());
            if (gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                gchar* dir = g_path_get_dirname(job->file.c_str());
                gchar* base = g_path_get_basename(job->file.c_str());
                gtk_file_chooser_set_current_folder(fc, dir);
                gtk_file_chooser_set_current_name(fc, base);
                g_free(dir);
                g_free(base);
            }
            job->ticks = 1;
            return G_SOURCE_CONTINUE;
        },
        new Job{std::move(file), std::move(seen), std::move(done), gint64(hold_ms) * 1000});
}

} // namespace quarn_desktop_test
