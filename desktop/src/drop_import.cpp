#include "quarn_desktop_lib/drop_import.hpp"

#include "quarn_desktop_lib/recipe_open_arg.hpp"
#include "quarn_log/log.hpp"

#include <cstdio>

namespace quarn_desktop_lib::drop_import {

quarn_json::Value payload(const Signal& signal) {
    return quarn_json::to_value(signal);
}

void on_event(vexlo_shell::Application& app, const vexlo_shell::WindowEvent& event,
              const std::function<std::optional<std::size_t>(std::vector<std::string>)>& stage) {
    using K = vexlo_shell::WindowEventKind;
    using recipe_open_arg::DragPhase;
    std::optional<DragPhase> phase;
    switch (event.kind) {
    case K::DragEntered:
        phase = DragPhase::Entered;
        break;
    case K::DragMoved:
        phase = DragPhase::Over;
        break;
    case K::DragLeft:
        phase = DragPhase::Left;
        break;
    case K::FilesDropped:
        phase = DragPhase::Dropped;
        break;
    default:
        return;
    }
    if (event.window != "main") return;
    if (recipe_open_arg::take_drop(app, *phase, event.paths)) return;
    std::optional<Signal> signal;
    if (*phase == DragPhase::Entered) {
        signal = Signal{Phase::Over, event.paths.size()};
    } else if (*phase == DragPhase::Left) {
        signal = Signal{Phase::Leave, 0};
    } else if (*phase == DragPhase::Dropped) {
        auto staged = stage ? stage(event.paths) : std::nullopt;
        if (!staged) return;
        signal = Signal{Phase::Drop, *staged};
    }
    if (!signal) return;
    if (auto r = app.emit_to("main", "import:drop", payload(*signal)); !r)
        quarn_log::emit_or_console(quarn_log::Level::Warn, "quarn_desktop_lib::drop_import",
                                   "import:drop emit failed",
                                   {{"error", quarn_json::Value(r.error())}});
}

} // namespace quarn_desktop_lib::drop_import
