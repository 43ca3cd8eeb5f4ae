#pragma once
// The boot gate: holds the engine runtime's boot back until the first page load.
#include "vexlo_shell/application.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quarn_desktop_lib::embedded_core::boot {

// Holds the engine runtime's boot until it is opened (first page load or the fallback timer),
// at most once; closed for good at exit.
class BootGate {
public:
    using Action = std::move_only_function<void()>;
    BootGate();
    void arm(Action action);
    // True only when this call ran a pending action (after recording `reason` as a mark).
    bool open(std::string_view reason);
    // A detached "quarn-boot-fallback" thread opens the gate after `delay`.
    void open_later(std::chrono::milliseconds delay);
    void close();

private:
    struct State {
        std::mutex mutex;
        std::optional<Action> pending;
        bool opened = false;
        bool closed = false;
    };
    std::shared_ptr<State> state_;
};

// The "quarn-boot-gate" plug-in: page-load marks; a finished load opens the managed Core's gate.
vexlo_shell::Plugin page_load_plugin();

} // namespace quarn_desktop_lib::embedded_core::boot
