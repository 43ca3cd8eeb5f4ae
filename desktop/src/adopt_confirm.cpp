#include "quarn_desktop_lib/adopt_confirm.hpp"

#include "quarn_desktop_lib/adopt_backup.hpp"
#include "quarn_desktop_lib/adopt_commands.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/stop.hpp"

#include "vexlo_shell/application.hpp"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace quarn_desktop_lib::adopt_confirm {

bool Native::ask(const std::string& message) {
    auto answered = std::make_shared<std::promise<bool>>();
    auto result = answered->get_future();
    vexlo_shell::Application::MessageBox box;
    box.title = "Quarn";
    box.text = message;
    box.ok_label = "OK";
    box.cancel_label = "Cancel";
    box.parent = window_;
    app_->post([app = app_, box = std::move(box), answered]() mutable {
        app->message_box(std::move(box), [answered](bool ok) { answered->set_value(ok); });
    });
    answered.reset();
    try {
        return result.get();
    } catch (...) {
        return false; // the box went away without an answer
    }
}

quarn_json::Value cancelled() {
    quarn_json::Object o;
    o["ok"] = false;
    o["cancelled"] = true;
    o["message"] = "Cancelled. Nothing was changed.";
    return o;
}

Program program_of(vexlo_shell::Application& app) {
    Program p;
    p.stop_core = [&app] {
        auto process = app.state<embedded_core::CoreProcess>();
        if (!process) return CoreStop::NoCore;
        return embedded_core::stopping::stop(*process).complete() ? CoreStop::Complete
                                                                  : CoreStop::Incomplete;
    };
    p.restart_later = [&app] {
        try {
            std::thread([&app] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                adopt_commands::restart(app);
            }).detach();
        } catch (const std::system_error&) {
            // Without a thread to wait on, restart at once: the page's message is lost, the
            // restored library is not.
            adopt_commands::restart(app);
        }
    };
    return p;
}

quarn_json::Value guarded(Confirm& confirm, const Program& program,
                          const std::filesystem::path& profile) {
    if (!confirm.ask(std::string(kRestoreQuestion))) return cancelled();
    const CoreStop stopped = program.stop_core();
    if (stopped == CoreStop::Incomplete) {
        program.restart_later();
        return adopt_backup::answer(std::unexpected(std::string(kStopUnfinished)));
    }
    quarn_json::Value reply = adopt_backup::restore(profile);
    const bool ok = reply.as_object().at("ok").as_bool();
    if (!ok && stopped == CoreStop::Complete) {
        // The Core is gone: restart so the library opens again, unchanged.
        auto& o = reply.as_object();
        o["message"] = std::string(o.at("message").as_string()) + " Quarn restarts now.";
    }
    if (ok || stopped == CoreStop::Complete) program.restart_later();
    return reply;
}

} // namespace quarn_desktop_lib::adopt_confirm
