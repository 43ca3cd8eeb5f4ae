#include "vexlo_shell/profile.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_storage/read_file.hpp"

#include <cstdlib>

namespace vexlo_shell::profile {
namespace {

constexpr std::string_view kArg = "--profile-dir";
constexpr std::string_view kNeedsDir = "--profile-dir needs a directory";

std::size_t part_count(std::string_view text) {
    std::size_t n = 1;
    for (char c : text)
        if (c == '/') ++n;
    return n;
}

} // namespace

std::expected<std::optional<std::filesystem::path>, std::string>
arg_value(std::span<const std::string> args) {
    std::optional<std::string> value;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == kArg) {
            if (i + 1 >= args.size()) return std::unexpected(std::string(kNeedsDir));
            value = args[++i];
        } else if (a.size() >= kArg.size() + 1 && a.starts_with(kArg) && a[kArg.size()] == '=' &&
                   quarn_json::utf8::is_valid(a)) {
            value = a.substr(kArg.size() + 1);
        }
    }
    if (!value) return std::optional<std::filesystem::path>{};
    if (value->empty()) return std::unexpected(std::string(kNeedsDir));
    return std::optional<std::filesystem::path>{std::filesystem::path(*value)};
}

std::filesystem::path release_profile(const app::AppDescriptor& app,
                                      const std::filesystem::path& config_dir) {
    std::filesystem::path out = config_dir;
    std::string_view rest = app.release_profile;
    while (true) {
        const auto slash = rest.find('/');
        out /= std::string(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

std::expected<std::filesystem::path, std::string> dev_dir(const app::AppDescriptor& app,
                                                          const std::filesystem::path& release) {
    std::filesystem::path at = release;
    for (std::size_t i = 0; i < part_count(app.release_profile); ++i) {
        if (!at.has_relative_path() && !at.has_root_path())
            return std::unexpected("no app data dir above " + release.string());
        auto parent = at.parent_path();
        // A path that cannot climb further (its parent is itself) has no level above.
        if (parent == at) return std::unexpected("no app data dir above " + release.string());
        at = std::move(parent);
    }
    if (at.empty()) return std::unexpected("no app data dir above " + release.string());
    return at / std::string(app.dev_folder);
}

std::optional<std::filesystem::path> config_dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/')
        return std::filesystem::path(x);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return std::filesystem::path(home) / ".config";
    return std::nullopt;
}

std::expected<Resolved, std::string> resolve_for(const app::AppDescriptor& app,
                                                 const std::optional<std::filesystem::path>& arg,
                                                 const std::optional<std::filesystem::path>& env,
                                                 const std::filesystem::path& release,
                                                 bool release_build, bool adopt) {
    auto from_path = [&](const std::filesystem::path& p,
                         std::string_view label) -> std::expected<Resolved, std::string> {
        if (!p.string().starts_with('/'))
            return std::unexpected(std::string(label) + " must be an absolute path, got " +
                                   p.string());
        return Resolved{p / std::string(app.profile_folder), p / "webview", std::string(label)};
    };
    if (arg) return from_path(*arg, kArg);
    if (env) return from_path(*env, app.profile_env);
    if (release_build) return Resolved{release, std::nullopt, "default"};
    if (adopt) return Resolved{release, std::nullopt, std::string(app.adopt_flag)};
    auto root = dev_dir(app, release);
    if (!root) return std::unexpected(root.error());
    return Resolved{*root / std::string(app.profile_folder), *root / "webview", "dev default"};
}

quarn_log::Fields startup_fields(const Resolved& resolved) {
    return {{"dir", quarn_json::Value(resolved.dir.string())},
            {"source", quarn_json::Value(resolved.source)}};
}

std::string startup_line(std::string_view slug, const Resolved& resolved) {
    return quarn_log::console_line(slug, kStartupMessage, startup_fields(resolved));
}

} // namespace vexlo_shell::profile

namespace vexlo_shell::shell {

std::vector<std::string> process_args() {
    const std::string all = quarn_storage::read_whole_file("/proc/self/cmdline").value_or("");
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < all.size()) {
        const auto end = all.find('\0', at);
        args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

} // namespace vexlo_shell::shell
