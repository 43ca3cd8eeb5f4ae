#include "quarn_desktop_lib/adopt_commands.hpp"

#include "quarn_desktop_lib/adopt_backup.hpp"
#include "quarn_desktop_lib/adopt_confirm.hpp"
#include "quarn_desktop_lib/adopt_pre_restore.hpp"
#include "quarn_desktop_lib/adopt_ui.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/stop.hpp"

#include "quarn_adopt/inventory.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"
#include "vexlo_shell/application.hpp"
#include "vexlo_shell/instance_lock.hpp"

#include <sys/stat.h>

#include <functional>
#include <system_error>
#include <thread>

namespace quarn_desktop_lib::adopt_commands {

namespace fs = std::filesystem;
using quarn_adopt::path_text;
using quarn_json::Value;
using vexlo_shell::Application;
using vexlo_shell::Invocation;

namespace {

constexpr std::string_view kNote =
    "Folders next to a data folder that was moved or unset since the restore are not listed here.";

// Every file below the folder, links not followed, unreadable entries as 0.
std::uint64_t tree_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

Value size_of(const fs::path& backup) {
    auto size = quarn_adopt::restore::backup_size(backup);
    return size ? Value(size->copied) : Value();
}

Value target(const std::string& dir, Value bytes, Value free) {
    quarn_json::Object t;
    t["dir"] = dir;
    t["bytes"] = std::move(bytes);
    t["free"] = std::move(free);
    return t;
}

Value backup_view_record(const fs::path& profile) {
    quarn_json::Object o;
    o["view"] = "backup";
    const auto marker = quarn_adopt::state::read_marker(profile);
    Value bytes, dir, created;
    if (marker && marker->backup) {
        dir = path_text(*marker->backup);
        bytes = size_of(*marker->backup);
    }
    if (marker) created = marker->adopted_at;
    o["backupBytes"] = std::move(bytes);
    o["backupDir"] = std::move(dir);
    o["createdAt"] = std::move(created);
    const auto asides = adopt_pre_restore::find(profile);
    if (asides.empty()) {
        o["preRestore"] = nullptr;
    } else {
        quarn_json::Array dirs;
        std::uint64_t total = 0;
        for (const auto& a : asides) {
            dirs.emplace_back(path_text(a));
            total += tree_bytes(a);
        }
        quarn_json::Object p;
        p["dirs"] = std::move(dirs);
        p["bytes"] = total;
        p["note"] = std::string(kNote);
        o["preRestore"] = std::move(p);
    }
    return o;
}

Value adopt_view_record(adopt_flow::Job& job) {
    quarn_json::Array targets;
    Value bytes;
    Value problem;
    if (!job.backup) {
        auto inv = quarn_adopt::inventory::inventory(job.profile, job.probes);
        if (!inv) {
            problem = adopt_backup::say(inv.error());
        } else {
            struct Merged {
                fs::path dir;
                std::uint64_t bytes;
            };
            std::vector<Merged> merged;
            std::uint64_t sum = 0;
            for (const auto root : inv->roots()) {
                const fs::path path = inv->root_path(root);
                if (!path.has_parent_path() || path.parent_path() == path) continue;
                const std::uint64_t b = inv->copy_bytes(root);
                sum += b;
                const fs::path dir = path.parent_path();
                auto it = std::find_if(merged.begin(), merged.end(),
                                       [&](const Merged& m) { return m.dir == dir; });
                if (it == merged.end())
                    merged.push_back({dir, b});
                else
                    it->bytes += b;
            }
            bytes = sum;
            for (const auto& m : merged) {
                auto free = job.probes.free_bytes(m.dir);
                targets.push_back(
                    target(path_text(m.dir), Value(m.bytes), free ? Value(*free) : Value()));
            }
        }
    } else {
        bytes = size_of(*job.backup);
        if (auto m = quarn_adopt::manifest::Manifest::read_sealed(*job.backup)) {
            for (const auto& t : adopt_backup::sealed_targets(*m))
                targets.push_back(target(path_text(t), Value(), Value()));
        } else {
            targets.push_back(target(path_text(*job.backup), Value(), Value()));
        }
    }
    quarn_json::Object o;
    o["view"] = "adopt";
    o["backupBytes"] = std::move(bytes);
    o["backupDir"] = targets.empty() ? Value() : targets.front().as_object().at("dir");
    o["targets"] = std::move(targets);
    o["problem"] = std::move(problem);
    o["createdAt"] = nullptr;
    o["preRestore"] = nullptr;
    return o;
}

// File work and questions that wait for the user run off the main thread, which shows the box.
void off_main(Invocation& call, std::function<Value()> work) {
    auto reply = call.reply;
    try {
        std::thread([reply, work = std::move(work)] { reply.resolve(work()); }).detach();
    } catch (const std::system_error& e) {
        reply.reject("could not start the command: " + e.code().message());
    }
}

bool is_adopt_command(const std::string& c) {
    return c == "adopt_view" || c == "adopt_begin" || c == "adopt_status" || c == "adopt_quit" ||
           c == "backup_close" || c == "backup_delete" || c == "backup_restore" ||
           c == "pre_restore_delete";
}

} // namespace

Value view(const Adopt& adopt, bool backup_view) {
    if (backup_view) return backup_view_record(adopt.job->profile);
    return adopt_view_record(*adopt.job);
}

void restart(Application& app) {
    if (auto process = app.state<embedded_core::CoreProcess>())
        (void)embedded_core::stopping::stop(*process);
    if (auto guard = app.state<vexlo_shell::instance_lock::Guard>()) guard->release();
    app.post([&app] { app.restart(); });
}

bool handle(Application& app, Invocation& call) {
    const std::string& c = call.command;
    auto adopt = app.state<Adopt>();
    if (c == "library_backup_available") {
        call.reply.resolve(call.window == "main" && adopt != nullptr);
        return true;
    }
    if (c == "library_backup_open") {
        if (call.window != "main" || !adopt)
            return call.reply.reject("library backup is not available here"), true;
        auto opened = adopt_ui::open(app, true);
        opened ? call.reply.resolve(nullptr) : call.reply.reject(opened.error());
        return true;
    }
    if (!is_adopt_command(c)) return false;
    if (call.window != "adopt") return call.reply.reject("not the adopt window"), true;
    if (c == "adopt_quit") {
        app.post([&app] { app.exit(0); });
        return call.reply.resolve(nullptr), true;
    }
    if (c == "backup_close") {
        auto closed = app.close("adopt");
        closed ? call.reply.resolve(nullptr) : call.reply.reject(closed.error());
        return true;
    }
    if (!adopt) return call.reply.reject("adoption does not apply to this launch"), true;
    const fs::path profile = adopt->job->profile;
    if (c == "adopt_view") {
        const bool backup = adopt->backup_view();
        off_main(call, [adopt, backup] { return view(*adopt, backup); });
    } else if (c == "adopt_status") {
        call.reply.resolve(adopt->job->status());
    } else if (c == "adopt_begin") {
        auto started = adopt_flow::Job::begin(adopt->job, [&app] {
            // The page's next poll shows the done phase before the program goes.
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
            restart(app);
        });
        started ? call.reply.resolve(nullptr) : call.reply.reject(started.error());
    } else if (c == "backup_restore") {
        off_main(call, [&app, profile, window = call.window] {
            adopt_confirm::Native confirm(app, window);
            return adopt_confirm::guarded(confirm, adopt_confirm::program_of(app), profile);
        });
    } else if (c == "backup_delete") {
        off_main(call, [&app, profile, window = call.window] {
            adopt_confirm::Native confirm(app, window);
            if (!confirm.ask(std::string(adopt_confirm::kDeleteQuestion)))
                return adopt_confirm::cancelled();
            return adopt_backup::delete_backup(profile);
        });
    } else {
        off_main(call, [&app, profile, window = call.window] {
            adopt_confirm::Native confirm(app, window);
            if (!confirm.ask(std::string(adopt_confirm::kPreRestoreQuestion)))
                return adopt_confirm::cancelled();
            return adopt_backup::answer(adopt_backup::delete_pre_restore(profile));
        });
    }
    return true;
}

} // namespace quarn_desktop_lib::adopt_commands
