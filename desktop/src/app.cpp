#include "quarn_desktop_lib/app.hpp"

#include "quarn_desktop_lib/adopt_commands.hpp"
#include "quarn_desktop_lib/adopt_ui.hpp"
#include "quarn_desktop_lib/agent_bridge.hpp"
#include "quarn_desktop_lib/build_flags.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/drag_icon.hpp"
#include "quarn_desktop_lib/drop_import.hpp"
#include "quarn_desktop_lib/electron_lock.hpp"
#include "quarn_desktop_lib/generated_context.hpp"
#include "quarn_desktop_lib/gesture_broker.hpp"
#include "quarn_desktop_lib/listen_gate.hpp"
#include "quarn_desktop_lib/media.hpp"
#include "quarn_desktop_lib/menu.hpp"
#include "quarn_desktop_lib/recipe_open_arg.hpp"
#include "quarn_desktop_lib/updater_start.hpp"
#include "quarn_desktop_lib/vexlo_prompts.hpp"
#include "quarn_desktop_lib/vexlo_sibling.hpp"

#include "quarn_desktop_lib/allocator.hpp"

#include "vexlo_shell/dialog.hpp"
#include "vexlo_shell/gesture/os.hpp"
#include "vexlo_shell/media.hpp"
#include "vexlo_shell/menu_actions.hpp"
#include "vexlo_shell/nav.hpp"
#include "vexlo_shell/runtime.hpp"
#include "vexlo_shell/secrets.hpp"
#include "vexlo_shell/services.hpp"
#include "vexlo_shell/threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

namespace quarn_desktop_lib {
namespace {

using quarn_json::Value;
using vexlo_shell::Application;
using vexlo_shell::Invocation;

constexpr vexlo_shell::services::ShellOptions kShellOptions{}; // log, watchdog, safe mode: off

std::optional<std::string> text_arg(Invocation& call, const char* key) {
    if (!call.args.is_object()) {
        call.reply.reject("invalid args for command " + call.command + ": not an object");
        return std::nullopt;
    }
    auto* v = call.args.as_object().if_contains(key);
    if (!v) {
        call.reply.reject("command " + call.command + " missing required key " + key);
        return std::nullopt;
    }
    if (!v->is_string()) {
        call.reply.reject(std::string("invalid args `") + key + "` for command `" + call.command +
                          "`: invalid type, expected a string");
        return std::nullopt;
    }
    return std::string(v->as_string());
}

template <class T> std::shared_ptr<T> managed(Application& app, Invocation& call, const char* key) {
    auto s = app.state<T>();
    if (!s)
        call.reply.reject(std::string("state not managed for field `") + key + "` on command `" +
                          call.command + "`");
    return s;
}

void answer_window(Invocation& call, std::expected<void, std::string> r) {
    r ? call.reply.resolve(nullptr) : call.reply.reject(r.error());
}

// Runs `work` as a task on the run time and answers through the reply.
void as_task(Application& app, Invocation call,
             std::function<void(Application&, Invocation&)> work) {
    boost::asio::post(
        vexlo_shell::runtime::executor(),
        [&app, call = std::move(call), work = std::move(work)]() mutable { work(app, call); });
}

std::optional<Application::FileDialog> dialog_options(Invocation& call, bool save) {
    vexlo_shell::dialog::DialogOptions options;
    if (call.args.is_object()) {
        if (const auto* o = call.args.as_object().if_contains("options"); o && !o->is_null()) {
            auto read = quarn_json::from_value<vexlo_shell::dialog::DialogOptions>(*o);
            if (!read) {
                call.reply.reject("invalid args `options` for command `" + call.command +
                                  "`: " + read.error().display());
                return std::nullopt;
            }
            options = std::move(*read);
        }
    }
    Application::FileDialog d = vexlo_shell::dialog::file_dialog(options);
    d.save = save;
    d.directory = !save && options.directory;
    d.multiple = !save && !options.directory && options.multiple;
    // Open: the starting folder; save: the proposed file name, not the folder.
    if (save)
        d.current_name = options.defaultPath;
    else
        d.default_path = options.defaultPath;
    return d;
}

using Picked = std::expected<std::vector<std::string>, std::string>;

// The chosen paths as the page expects them: a list for "dialog_open", one path or null for
// "dialog_save". The dialog's callback takes the result by reference: a by-value copy made
// inside std::function's invoker is what g++ 12 misread as possibly uninitialised.
void answer_dialog(const vexlo_shell::Reply& reply, bool save, const Picked& picked) {
    if (!picked) return reply.reject(picked.error());
    const std::vector<std::string>& paths = *picked;
    if (save) return reply.resolve(paths.empty() ? Value(nullptr) : Value(paths.front()));
    quarn_json::Array list;
    for (const auto& p : paths)
        list.emplace_back(p);
    reply.resolve(std::move(list));
}

void core_gesture(Application& app, Invocation& call) {
    auto channel = text_arg(call, "channel");
    if (!channel) return;
    auto* args = call.args.as_object().if_contains("args");
    if (!args) return call.reply.reject("command core_gesture missing required key args");
    if (!args->is_array())
        return call.reply.reject(
            "invalid args `args` for command `core_gesture`: invalid type, expected an array");
    auto service = managed<vexlo_shell::gesture::GestureService>(app, call, "service");
    if (!service) return;
    vexlo_shell::gesture::os::dispatch(app, std::move(service), *channel, args->as_array(),
                                       [reply = call.reply](std::expected<Value, std::string> r) {
                                           r ? reply.resolve(std::move(*r))
                                             : reply.reject(r.error());
                                       });
}

} // namespace

std::optional<std::string> Quarn::before_lock(const vexlo_shell::profile::Resolved& r) {
    if (auto held = quarn_adopt::probes::held_by(electron_lock::check(r.dir)))
        return "Quarn is already running on this profile (" + r.dir.string() + "; " + *held +
               "). Close it, then start again.";
    return std::nullopt;
}

vexlo_shell::shell::PreCore Quarn::pre_core(Application& app,
                                            const vexlo_shell::profile::Resolved& r, bool existed) {
    updater_start::spawn(app, r.dir);
    auto go_on = adopt_ui::setup(app, r, existed);
    if (!go_on) return go_on.error();
    if (!*go_on) return vexlo_shell::shell::Stop{};
    return vexlo_shell::shell::GoOn{};
}

vexlo_shell::shell::BuildFlags Quarn::build_flags() {
    const auto b = profile::Build::current();
    return {b.release, b.adopt_electron_profile};
}

std::string Quarn::version() {
    return std::string(generated::context().version);
}

bool dispatch(Application& app, Invocation& call) {
    const std::string& c = call.command;
    if (c == "core_info") {
        if (auto info = managed<vexlo_shell::core_start::CoreInfo>(app, call, "info"))
            call.reply.resolve(info->to_value());
    } else if (c == "secret_set" || c == "secret_has" || c == "secret_delete") {
        auto store = managed<vexlo_shell::secrets::Keychain>(app, call, "store");
        if (!store) return true;
        auto name = text_arg(call, "name");
        if (!name) return true;
        if (c == "secret_set") {
            auto value = text_arg(call, "value");
            if (!value) return true;
            auto r = store->set(*name, *value);
            r ? call.reply.resolve(nullptr) : call.reply.reject(r.error().display());
        } else if (c == "secret_has") {
            auto r = store->get(*name);
            r ? call.reply.resolve(r->has_value()) : call.reply.reject(r.error().display());
        } else {
            auto r = store->remove(*name);
            r ? call.reply.resolve(nullptr) : call.reply.reject(r.error().display());
        }
    } else if (c == "window_minimize") {
        answer_window(call, app.minimize(call.window));
    } else if (c == "window_toggle_maximize") {
        auto max = app.is_maximized(call.window);
        if (!max) return call.reply.reject(max.error()), true;
        answer_window(call, app.set_maximized(call.window, !*max));
    } else if (c == "window_is_maximized") {
        auto max = app.is_maximized(call.window);
        max ? call.reply.resolve(*max) : call.reply.reject(max.error());
    } else if (c == "window_close") {
        answer_window(call, app.close(call.window));
    } else if (c == "open_external") {
        auto url = text_arg(call, "url");
        if (!url) return true;
        if (!vexlo_shell::nav::external_allowed(*url))
            return call.reply.reject(std::string(vexlo_shell::nav::kExternalRefused)), true;
        answer_window(call, app.open_uri(*url));
    } else if (c == "update_status") {
        call.reply.resolve(
            updater_start::status_value(app.context().version, updater_start::agent()));
    } else if (adopt_commands::handle(app, call)) {
    } else if (c == "listen_gate_record") {
        if (auto row = text_arg(call, "row")) {
            auto recorded = listen_gate::record(*row);
            recorded ? call.reply.resolve(Value(*recorded)) : call.reply.reject(recorded.error());
        }
    } else if (c == "agent_mcp_host") {
        std::error_code ec;
        std::optional<std::filesystem::path> program;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) program = mcp_sidecar::beside(exe);
        std::optional<std::filesystem::path> data;
        if (auto d = app.state<std::filesystem::path>()) data = *d;
        call.reply.resolve(mcp_sidecar::to_value(mcp_sidecar::host(program, data)));
    } else if (c == "recipe_open_take") {
        auto pending = managed<recipe_open_arg::Pending>(app, call, "pending");
        if (!pending) return true;
        if (call.window != "main") return call.reply.resolve(nullptr), true;
        std::optional<Value> taken;
        {
            std::lock_guard lock(pending->mutex);
            taken = std::exchange(pending->delivery, std::nullopt);
        }
        call.reply.resolve(taken ? std::move(*taken) : Value(nullptr));
    } else if (c == "dialog_open" || c == "dialog_save") {
        const bool save = c == "dialog_save";
        auto options = dialog_options(call, save);
        if (!options) return true;
        as_task(app, std::move(call), [options = *options, save](Application& a, Invocation& inv) {
            a.post([&a, options, save, reply = inv.reply] {
                a.file_dialog(options, [save, reply](const Picked& picked) {
                    answer_dialog(reply, save, picked);
                });
            });
        });
    } else if (c == "core_gesture") {
        as_task(app, std::move(call),
                [](Application& a, Invocation& inv) { core_gesture(a, inv); });
    } else {
        return false;
    }
    return true;
}

int run(int argc, char** argv, std::vector<std::string> main_window_scripts) {
    quarn_desktop_lib::allocator::configure();
    // The context is built on a thread with a large stack, as its construction is one long
    // routine; a failure there ends the program with 101.
    const vexlo_shell::context::Context* ctx = nullptr;
    bool built = false;
    auto ec = vexlo_shell::threads::run_joined(
        "generated wevo context creation",
        [&] {
            try {
                ctx = &generated::context();
                built = true;
            } catch (...) {
            }
        },
        8 * 1024 * 1024);
    // These two end the program before its context exists: plain lines, written straight, as
    // the program has always ended with them.
    if (ec) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ec.message().c_str());
        return 1;
    }
    if (!built) {
        std::fputs("the generated Wevo `Context` panicked during creation\n", stderr);
        return 101;
    }
    if (auto s =
            vexlo_shell::services::supervise::supervise_if_enabled(kShellOptions, kDescriptor.slug);
        s.supervised)
        return s.status;

    vexlo_shell::Builder b;
    b.single_instance = vexlo_shell::shell::uses_default_profile(kDescriptor);
    b.on_second_instance = [](Application& app, std::vector<std::string> args, std::string cwd) {
        if (app.has_window("main")) app.present("main");
        recipe_open_arg::second_instance(app, args, cwd);
    };
    // Media reaches the page only through these schemes, forwarded to the Core's media routes.
    for (const char* scheme : {"quarn-track", "quarn-stem", "quarn-probe"})
        b.schemes.emplace_back(
            scheme, [scheme = std::string(scheme)](Application& app, vexlo_shell::SchemeRequest req,
                                                   vexlo_shell::Responder respond) {
                std::optional<vexlo_shell::core_start::CoreInfo> core;
                if (auto info = app.state<vexlo_shell::core_start::CoreInfo>()) core = *info;
                auto path = media::core_path(scheme, req.uri);
                vexlo_shell::media::handle(scheme, std::move(req), std::move(core), std::move(path),
                                           std::move(respond));
            });
    b.any_thread_schemes = {"quarn-track", "quarn-stem", "quarn-probe"};
    // The adoption window's page, served by the shell itself.
    b.schemes.emplace_back(std::string(adopt_ui::kScheme),
                           [](Application&, vexlo_shell::SchemeRequest req,
                              vexlo_shell::Responder respond) { respond(adopt_ui::answer(req)); });
    b.on_builder_state = [scripts = std::move(main_window_scripts)](Application& app) {
        recipe_open_arg::register_pending(app, vexlo_shell::shell::process_args());
        app.manage(std::make_shared<vexlo_shell::menu::ZoomLevel>());
        app.manage(std::make_shared<embedded_core::broker::GestureSlot>());
        if (!scripts.empty())
            app.manage(std::make_shared<vexlo_shell::window::MainWindowScripts>(scripts));
    };
    b.on_window_event = [](Application& app, const vexlo_shell::WindowEvent& e) {
        if (e.kind == vexlo_shell::WindowEventKind::MaximizeChanged && e.window == "main")
            (void)app.emit_to(e.window, "window:maximize-change", Value(e.maximized));
        drop_import::on_event(
            app, e, [&app](std::vector<std::string> paths) -> std::optional<std::size_t> {
                auto slot = app.state<embedded_core::broker::GestureSlot>();
                if (!slot) return std::nullopt;
                return embedded_core::dropped_files::stage_drop(*slot, std::move(paths));
            });
    };
    b.menu = [](Application& app) { return menu::build(app); };
    b.menu_product = std::string(kDescriptor.product_name);
    b.on_menu_event = [](Application& app, const std::string& id) { menu::on_event(app, id); };
    b.commands = &dispatch;
    b.setup = [](Application& app) -> std::expected<void, std::string> {
        // The sibling protocol asks its two questions in the program's native message box.
        embedded_core::CoreProcess::set_sibling_protocol(
            vexlo_sibling::protocol(std::make_shared<vexlo_prompts::NativeAsk>(app)));
        auto r = vexlo_shell::shell::setup<Quarn, embedded_core::CoreProcess>(app, kDescriptor,
                                                                              kShellOptions);
        if (r) {
            // The gesture service, once the Core has started: without the Core's broker every
            // gesture answers "native_required".
            std::shared_ptr<vexlo_shell::gesture::GestureRedeemer> redeemer;
            if (auto slot = app.state<embedded_core::broker::GestureSlot>()) {
                if (auto process = app.state<embedded_core::CoreProcess>())
                    embedded_core::in_process_gestures::fill(*slot, process->gestures());
                redeemer = embedded_core::in_process_gestures::gesture_redeemer(*slot);
            }
            app.manage(vexlo_shell::gesture::GestureService::of(
                std::move(redeemer), embedded_core::in_process_gestures::channels(),
                drag_icon::png()));
        }
        if (!r) {
            // A dying process must not boot engines on the fallback timer.
            if (auto p = app.state<embedded_core::CoreProcess>()) p->boot.close();
        }
        return r;
    };
    b.on_run_event = [](Application& app, const vexlo_shell::RunEvent& e) {
        vexlo_shell::shell::on_run_event<embedded_core::CoreProcess>(app, kDescriptor, e);
    };
    const int code = vexlo_shell::run(std::move(b), *ctx, argc, argv);
    vexlo_shell::runtime::shutdown();
    return code;
}

} // namespace quarn_desktop_lib
