// A GTK module for the program tests: loaded into the real program through GTK_MODULES, it
// answers the native file choosers one after another with the paths listed, one per line, in the
// file named by QUARN_TEST_DIALOG_ANSWERS (an empty line cancels one), and appends what each
// chooser showed to the file named by QUARN_TEST_DIALOG_SEEN: one line per chooser, its action
// ("open" or "save"), title and proposed name separated by tabs. Message boxes are answered the
// same way from QUARN_TEST_MESSAGE_ANSWERS, one line each: "ok" presses the accept button,
// anything else the cancel button; each box adds "message", its title, its text and the title of
// the window it belongs to ("(no window)") to the seen file. With QUARN_TEST_DIALOG_HOLD_MS each
// chooser and box is answered only after it has been open that many milliseconds, as a user who
// reads it first.
// It links nothing but GTK.
#include "chooser_answer.hpp"

#include <gtk/gtk.h>

#include <deque>
#include <fstream>
#include <string>

namespace {

int hold_ms() {
    const char* v = std::getenv("QUARN_TEST_DIALOG_HOLD_MS");
    return v ? std::atoi(v) : 0;
}

std::deque<std::string>& answers() {
    static std::deque<std::string> queue;
    return queue;
}

void record(GtkFileChooser* fc) {
    const char* seen = std::getenv("QUARN_TEST_DIALOG_SEEN");
    if (!seen) return;
    const bool save = gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE;
    const gchar* title = gtk_window_get_title(GTK_WINDOW(fc));
    gchar* name = save ? gtk_file_chooser_get_current_name(fc) : nullptr;
    std::ofstream(seen, std::ios::app) << (save ? "save" : "open") << '\t' << (title ? title : "")
                                       << '\t' << (name ? name : "") << '\n';
    g_free(name);
}

void answer_next() {
    if (answers().empty()) return;
    std::string file = std::move(answers().front());
    answers().pop_front();
    quarn_desktop_test::answer_chooser_when_shown(std::move(file), record, answer_next, hold_ms());
}

std::deque<std::string>& message_answers() {
    static std::deque<std::string> queue;
    return queue;
}

// Answers each message box once, by its response (the buttons' labels are the program's).
gboolean answer_message_boxes(gpointer) {
    GtkWidget* box = quarn_desktop_test::visible_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    if (!box) return G_SOURCE_CONTINUE;
    if (message_answers().empty()) return G_SOURCE_REMOVE;
    static GtkWidget* waiting = nullptr;
    static gint64 shown_at = 0;
    if (box != waiting) {
        waiting = box;
        shown_at = g_get_monotonic_time();
    }
    if (g_get_monotonic_time() - shown_at < gint64(hold_ms()) * 1000) return G_SOURCE_CONTINUE;
    const std::string answer = message_answers().front();
    message_answers().pop_front();
    if (const char* seen = std::getenv("QUARN_TEST_DIALOG_SEEN")) {
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        const gchar* title = gtk_window_get_title(GTK_WINDOW(box));
        GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(box));
        const gchar* owner_title = owner ? gtk_window_get_title(owner) : nullptr;
        std::ofstream(seen, std::ios::app)
            << "message\t" << (title ? title : "") << '\t' << (text ? text : "") << '\t'
            << (owner ? (owner_title ? owner_title : "") : "(no window)") << '\n';
        g_free(text);
    }
    // Marked on the object, so a box shown later at its address is answered in its turn.
    quarn_desktop_test::mark_claimed(box);
    waiting = nullptr;
    gtk_dialog_response(GTK_DIALOG(box),
                        answer == "ok" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return message_answers().empty() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

} // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    if (const char* boxes = std::getenv("QUARN_TEST_MESSAGE_ANSWERS")) {
        std::ifstream in(boxes);
        for (std::string line; std::getline(in, line);)
            message_answers().push_back(line);
        // A program that relaunched itself loads the module again: the boxes its earlier run
        // answered are in the seen file, and their answers are spent.
        if (const char* seen = std::getenv("QUARN_TEST_DIALOG_SEEN")) {
            std::ifstream done(seen);
            for (std::string line; std::getline(done, line) && !message_answers().empty();)
                if (line.starts_with("message\t")) message_answers().pop_front();
        }
        if (!message_answers().empty()) g_timeout_add(100, answer_message_boxes, nullptr);
    }
    const char* list = std::getenv("QUARN_TEST_DIALOG_ANSWERS");
    if (!list) return;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
        answers().push_back(line);
    answer_next();
}
