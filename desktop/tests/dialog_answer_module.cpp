// A GTK module for the program tests: loaded into the real program through GTK_MODULES, it
// answers the native file choosers one after another with the paths listed, one per line, in the
// file named by QUARN_TEST_DIALOG_ANSWERS (an empty line cancels one), and appends what each
// chooser showed to the file named by QUARN_TEST_DIALOG_SEEN: one line per chooser, its action
// ("open" or "save"), title and proposed name separated by tabs. It links nothing but GTK.
#include "chooser_answer.hpp"

#include <gtk/gtk.h>

#include <deque>
#include <fstream>
#include <string>

namespace {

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
    quarn_desktop_test::answer_chooser_when_shown(std::move(file), record, answer_next);
}

} // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    const char* list = std::getenv("QUARN_TEST_DIALOG_ANSWERS");
    if (!list) return;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);)
        answers().push_back(line);
    answer_next();
}
