#pragma once
// The application menu as data, and the zoom level its View items change. The native menu is
// built from these entries by the GTK application.
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vexlo_shell::menu {

namespace model {

enum class Standard {
    About,
    Services,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Zoom,
    BringAllToFront,
};
// The label the window system gives a standard item ("About Quarn", "Quit Quarn", "Undo", …).
std::string standard_label(Standard s, const std::string& product);

struct Separator {
    friend bool operator==(const Separator&, const Separator&) = default;
};
struct StandardItem {
    Standard action;
    friend bool operator==(const StandardItem&, const StandardItem&) = default;
};
struct Custom {
    std::optional<std::string> accelerator;
    std::string id;
    std::string label;
    friend bool operator==(const Custom&, const Custom&) = default;
};
enum class SubmenuKind { Plain, WindowList, Help };
struct Submenu;
using Entry = std::variant<Separator, StandardItem, Custom, Submenu>;
struct Submenu {
    std::string label;
    SubmenuKind kind = SubmenuKind::Plain;
    std::vector<Entry> entries;
    friend bool operator==(const Submenu&, const Submenu&) = default;
};

} // namespace model

// The identifier of the developer tools item, which is never built.
inline constexpr std::string_view kDevtoolsId = "view.toggle-devtools";

// The zoom exponent L of the main web view (factor 1.2^L), clamped so the factor stays in
// [0.25, 5].
class ZoomLevel {
public:
    static constexpr double kMin = -7.6035680338478615; // log_1.2(0.25)
    static constexpr double kMax = 8.827469119589406;   // log_1.2(5)
    static double factor(double level);
    // Change by `step` (clamped) or reset to 0; returns the new level.
    double change(double step);
    double reset();
    double level() const;

private:
    mutable std::mutex mutex_;
    double level_ = 0;
};

} // namespace vexlo_shell::menu
