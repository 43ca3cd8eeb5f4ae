#include "vexlo_shell/dialog.hpp"
#include "vexlo_shell/gesture/os.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <future>
#include <thread>

namespace vexlo_shell {

Application::FileDialog dialog::file_dialog(const DialogOptions& options) {
    Application::FileDialog d;
    if (options.title) d.title = *options.title;
    for (const auto& f : options.filters)
        d.filters.emplace_back(f.name, f.extensions);
    return d;
}

namespace gesture::os {
namespace {

// Runs `work` on the main thread and waits for the value it hands to its completion.
template <class T>
std::optional<T> on_main(Application& app, std::function<void(std::function<void(T)>)> work) {
    auto slot = std::make_shared<std::promise<T>>();
    auto result = slot->get_future();
    app.post([work = std::move(work), slot]() mutable {
        work([slot](T value) {
            try {
                slot->set_value(std::move(value));
            } catch (...) {
            }
        });
    });
    try {
        return result.get();
    } catch (...) {
        return std::nullopt; // the task was dropped without an answer
    }
}

using Chosen = std::expected<std::vector<std::string>, std::string>;

Report dialog_report(Application& app, Application::FileDialog d) {
    auto chosen = on_main<Chosen>(app, [&app, d](std::function<void(Chosen)> done) {
        app.file_dialog(d, [done](const Chosen& c) { done(c); });
    });
    if (!chosen) return Report::failed("the dialog was closed without an answer");
    if (!*chosen) return Report::failed(chosen->error());
    return picked(std::move(**chosen));
}

} // namespace

Application::FileDialog file(const spec::DialogSpec& spec) {
    Application::FileDialog d;
    if (spec.title) d.title = *spec.title;
    for (const auto& f : spec.filters)
        d.filters.emplace_back(f.name, f.extensions);
    d.create_folders = spec.mayCreate;
    return d;
}

Report picked(std::vector<std::string> paths) {
    if (paths.empty()) return Report::cancelled();
    return Report{Outcome::Done, std::move(paths), std::nullopt, std::nullopt};
}

Report Os::perform(const spec::Gesture& gesture) {
    Application& app = *app_;
    if (const auto* g = std::get_if<spec::PickFolder>(&gesture)) {
        auto d = file(g->dialog);
        d.directory = true;
        return dialog_report(app, std::move(d));
    }
    if (const auto* g = std::get_if<spec::PickFile>(&gesture))
        return dialog_report(app, file(g->dialog));
    if (const auto* g = std::get_if<spec::SaveFile>(&gesture)) {
        auto d = file(g->dialog);
        d.save = true;
        d.current_name = g->dialog.defaultName;
        return dialog_report(app, std::move(d));
    }
    if (const auto* g = std::get_if<spec::Confirm>(&gesture)) {
        Application::MessageBox box;
        const auto& c = g->confirm;
        box.title = c.title;
        box.secure = c.secure;
        box.text = c.secure ? c.message : c.text();
        if (c.secure) box.detail = c.detail;
        box.cancel_label = c.cancel_label();
        box.ok_label = c.accept_label();
        auto accepted = on_main<bool>(
            app, [&app, box](std::function<void(bool)> done) { app.message_box(box, done); });
        if (accepted && *accepted) return Report{Outcome::Done, std::nullopt, 1u, std::nullopt};
        return Report::cancelled();
    }
    if (const auto* g = std::get_if<spec::Reveal>(&gesture)) {
        using R = std::expected<void, std::string>;
        auto r = on_main<R>(
            app, [&app, path = g->path](std::function<void(R)> done) { app.reveal(path, done); });
        if (!r) return Report::failed("the file manager could not be asked");
        return *r ? Report::done() : Report::failed(r->error());
    }
    if (const auto* g = std::get_if<spec::OpenUrl>(&gesture)) {
        using R = std::expected<void, std::string>;
        auto r = on_main<R>(
            app, [&app, url = g->url](std::function<void(R)> done) { done(app.open_uri(url)); });
        if (!r) return Report::failed("the link could not be opened");
        return *r ? Report::done() : Report::failed(r->error());
    }
    if (std::holds_alternative<spec::Relaunch>(gesture)) return Report::done();
    const auto& drag = std::get<spec::Drag>(gesture);
    using Started = std::expected<void, std::string>;
    auto dropped = std::make_shared<std::promise<bool>>();
    auto drop_result = dropped->get_future();
    auto started = on_main<Started>(
        app, [&app, path = drag.path, icon = icon_, dropped](std::function<void(Started)> done) {
            if (!app.has_window("main"))
                return done(std::unexpected(std::string("no window to drag from")));
            app.drag_file("main", path, icon, done, [dropped](bool d) {
                try {
                    dropped->set_value(d);
                } catch (...) {
                }
            });
        });
    dropped.reset();
    if (!started) return Report::failed("drag was never started");
    if (!*started) return Report::failed(started->error());
    if (drop_result.wait_for(drag_limit) != std::future_status::ready) return Report::cancelled();
    try {
        return drop_result.get() ? Report::done() : Report::cancelled();
    } catch (...) {
        return Report::cancelled();
    }
}

void dispatch(Application& app, std::shared_ptr<GestureService> service, std::string channel,
              quarn_json::Array args,
              std::function<void(std::expected<quarn_json::Value, std::string>)> done) {
    auto work = [&app, service = std::move(service), channel = std::move(channel),
                 args = std::move(args), done = std::move(done)] {
        check::Ran ran;
        try {
            Os os(app, service->drag_icon());
            ran = service->run(os, channel, args);
        } catch (const std::exception& e) {
            return done(std::unexpected(std::string("gesture worker failed: ") + e.what()));
        }
        if (ran.relaunch) {
            std::thread([&app] {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                app.post([&app] { app.restart(); });
            }).detach();
        }
        done(std::move(ran.envelope));
    };
    boost::asio::post(quarn_async::blocking_pool(), std::move(work));
}

} // namespace gesture::os
} // namespace vexlo_shell
