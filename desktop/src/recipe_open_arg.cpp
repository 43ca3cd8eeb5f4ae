#include "quarn_desktop_lib/recipe_open_arg.hpp"

#include "quarn_desktop_lib/app.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/read_file.hpp"

#include "quarn_log/log.hpp"
#include "vexlo_shell/application.hpp"

#include <cstdio>

namespace quarn_desktop_lib::recipe_open_arg {

bool is_recipe_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // As path handling defines an extension: none for a name without a dot or starting with its
    // only dot.
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return quarn_json::utf8::is_valid(ext) && quarn_json::ascii::iequals(ext, "quarn-recipe");
}

quarn_json::Value Delivery::to_value() const {
    quarn_json::Object o;
    if (kind == Kind::File) {
        o["kind"] = "file";
        o["text"] = text;
    } else {
        o["kind"] = "refused";
        o["message"] = text;
    }
    return o;
}

std::optional<std::filesystem::path> find(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i].starts_with("-")) continue;
        std::filesystem::path p(args[i]);
        if (p.is_relative() && cwd) p = *cwd / p;
        if (!is_recipe_name(p)) continue;
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

Delivery read(const std::filesystem::path& path) {
    auto text = quarn_storage::read_document(path, kMaxBytes,
                                             quarn_storage::ReadOptions{.regular_only = true});
    if (!text && text.error() == std::errc::file_too_large) return Delivery::refused(kTooLarge);
    if (!text) return Delivery::refused(kCouldNotRead);
    if (!quarn_json::utf8::is_valid(*text)) return Delivery::refused(kCouldNotRead);
    return Delivery::file(std::move(*text));
}

void deliver(vexlo_shell::Application& app, const Delivery& delivery) {
    if (auto pending = app.state<Pending>()) {
        std::lock_guard lock(pending->mutex);
        pending->delivery = delivery.to_value();
    }
    if (auto r = app.emit_to("main", "recipe:open", nullptr); !r)
        quarn_log::emit_or_console(quarn_log::Level::Warn, "quarn_desktop_lib::recipe_open_arg",
                                   "recipe:open emit failed",
                                   {{"error", quarn_json::Value(r.error())}});
}

void register_pending(vexlo_shell::Application& app, const std::vector<std::string>& args) {
    auto pending = std::make_shared<Pending>();
    std::error_code ec;
    std::optional<std::filesystem::path> cwd;
    if (auto here = std::filesystem::current_path(ec); !ec) cwd = here;
    if (auto file = find(args, cwd)) pending->delivery = read(*file).to_value();
    app.manage(std::move(pending));
}

void second_instance(vexlo_shell::Application& app, const std::vector<std::string>& args,
                     const std::string& cwd) {
    std::optional<std::filesystem::path> dir;
    if (!cwd.empty()) dir = std::filesystem::path(cwd);
    if (auto file = find(args, dir)) deliver(app, read(*file));
}

bool take_drop(vexlo_shell::Application& app, DragPhase phase,
               const std::vector<std::string>& paths) {
    bool any = false;
    for (const auto& p : paths)
        any = any || is_recipe_name(p);
    if (phase == DragPhase::Entered) return any;
    if (phase != DragPhase::Dropped || !any) return false;
    deliver(app, paths.size() == 1 ? read(paths.front()) : Delivery::refused(kOneAtATime));
    return true;
}

} // namespace quarn_desktop_lib::recipe_open_arg
