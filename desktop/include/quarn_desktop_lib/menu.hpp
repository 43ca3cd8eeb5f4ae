#pragma once
// The application menu: its template as data for each platform, and the handling of the
// application's own items (library backup, feedback) in front of the shell's generic items.
#include "vexlo_shell/menu_model.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace vexlo_shell {
class Application;
}

namespace quarn_desktop_lib {

namespace menu_model {
enum class Platform { MacOs, Windows, Linux };

struct FeedbackItem {
    std::string_view id;
    std::string_view label;
    std::string_view kind;
};
inline constexpr std::array<FeedbackItem, 3> kFeedback{{
    {"help.feedback-bug", "Report a Bug...", "bug"},
    {"help.feedback-feature", "Request a Feature...", "feature"},
    {"help.feedback-question", "Ask a Question...", "question"},
}};

std::vector<vexlo_shell::menu::model::Entry> menu_template(Platform platform,
                                                           bool backup_on_record);
} // namespace menu_model

namespace menu {
// Marks that a library backup made by adoption is on record (shell state).
struct LibraryBackupState {};

// The Linux template with the backup state of this moment.
std::vector<vexlo_shell::menu::model::Entry> build(vexlo_shell::Application& app);
void on_event(vexlo_shell::Application& app, const std::string& id);
} // namespace menu

} // namespace quarn_desktop_lib
