#include "quarn_desktop_lib/boot.hpp"

#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/marks.hpp"

#include "quarn_log/log.hpp"
#include "vexlo_shell/threads.hpp"

#include <cstdio>
#include <thread>

namespace quarn_desktop_lib::embedded_core::boot {

BootGate::BootGate() : state_(std::make_shared<State>()) {}

void BootGate::arm(Action action) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return; // dropped unrun (after the lock is released)
    if (state_->opened) {
        lock.unlock();
        action();
        return;
    }
    auto earlier = std::exchange(state_->pending, std::move(action));
    lock.unlock();
}

bool BootGate::open(std::string_view reason) {
    std::optional<Action> action;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        state_->opened = true;
        action = std::exchange(state_->pending, std::nullopt);
    }
    if (!action) return false;
    marks::mark(reason);
    (*action)();
    return true;
}

void BootGate::open_later(std::chrono::milliseconds delay) {
    BootGate copy = *this;
    auto ec = vexlo_shell::threads::spawn_detached("quarn-boot-fallback", [copy, delay]() mutable {
        std::this_thread::sleep_for(delay);
        copy.open("boot gate: fallback timer");
    });
    if (ec)
        quarn_log::emit_or_console(quarn_log::Level::Warn, kDescriptor.slug,
                                   "no thread for the boot fallback; boot waits for the page");
}

void BootGate::close() {
    std::optional<Action> dropped;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped = std::exchange(state_->pending, std::nullopt);
}

vexlo_shell::Plugin page_load_plugin() {
    return vexlo_shell::Plugin{"quarn-boot-gate",
                               [](vexlo_shell::Application& app, const std::string&,
                                  vexlo_shell::PageLoad kind, const std::string&) {
                                   if (kind == vexlo_shell::PageLoad::Started) {
                                       marks::mark("page load: started");
                                       return;
                                   }
                                   marks::mark("page load: finished (window shown)");
                                   if (auto process = app.state<CoreProcess>())
                                       process->boot.open("boot gate: first page load");
                               }};
}

} // namespace quarn_desktop_lib::embedded_core::boot
