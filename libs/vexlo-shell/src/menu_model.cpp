#include "vexlo_shell/menu_model.hpp"

#include <algorithm>
#include <cmath>

namespace vexlo_shell::menu {

std::string model::standard_label(Standard s, const std::string& product) {
    switch (s) {
    case Standard::About:
        return "About " + product;
    case Standard::Services:
        return "Services";
    case Standard::Hide:
        return "Hide " + product;
    case Standard::HideOthers:
        return "Hide Others";
    case Standard::ShowAll:
        return "Show All";
    case Standard::Quit:
        return "Quit " + product;
    case Standard::CloseWindow:
        return "Close Window";
    case Standard::Undo:
        return "Undo";
    case Standard::Redo:
        return "Redo";
    case Standard::Cut:
        return "Cut";
    case Standard::Copy:
        return "Copy";
    case Standard::Paste:
        return "Paste";
    case Standard::SelectAll:
        return "Select All";
    case Standard::Minimize:
        return "Minimize";
    case Standard::Zoom:
        return "Zoom";
    case Standard::BringAllToFront:
        return "Bring All to Front";
    }
    return {};
}

double ZoomLevel::factor(double level) {
    return std::pow(1.2, level);
}

double ZoomLevel::change(double step) {
    std::lock_guard lock(mutex_);
    level_ = std::clamp(level_ + step, kMin, kMax);
    return level_;
}

double ZoomLevel::reset() {
    std::lock_guard lock(mutex_);
    level_ = 0;
    return level_;
}

double ZoomLevel::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

} // namespace vexlo_shell::menu
