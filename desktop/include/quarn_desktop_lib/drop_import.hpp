#pragma once
// The page event "import:drop" that tells the page about files dragged onto the main window:
// its payload, the signal {"phase", "count"}.
#include "quarn_json/codec.hpp"

#include "vexlo_shell/application.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace quarn_desktop_lib::drop_import {

enum class Phase : std::uint8_t {
    Over,  // files are being dragged over the window
    Leave, // the drag has left the window
    Drop,  // files were dropped on the window
};

} // namespace quarn_desktop_lib::drop_import

template <> struct quarn_json::EnumTags<quarn_desktop_lib::drop_import::Phase> {
    static constexpr std::array<std::string_view, 3> tags{"over", "leave", "drop"};
};

namespace quarn_desktop_lib::drop_import {

// Written only, as the event's payload.
struct Signal {
    Phase phase = Phase::Over;
    std::uint64_t count = 0;

    bool operator==(const Signal&) const = default;
    static constexpr std::string_view json_name = "Signal";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{quarn_json::field("phase", &Signal::phase),
                                  quarn_json::field("count", &Signal::count)};
    }
};

// The payload of "import:drop" for the signal.
quarn_json::Value payload(const Signal& signal);

// A drag-and-drop event of an application window: recipe files first, then the drop staging
// (`stage` answers how many paths the Core staged, none without a Core) and "import:drop".
void on_event(vexlo_shell::Application& app, const vexlo_shell::WindowEvent& event,
              const std::function<std::optional<std::size_t>(std::vector<std::string>)>& stage);

} // namespace quarn_desktop_lib::drop_import
