#include "quarn_desktop_lib/updater_relaunch.hpp"

#include "quarn_desktop_lib/updater_feed.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/utf8.hpp"

#include <sys/stat.h>

namespace quarn_desktop_lib::updater_relaunch {

namespace {

constexpr std::string_view kPrefix = "Quarn_";
constexpr std::string_view kSuffix = "_x64-setup.exe";
constexpr std::size_t kUuid = 36;

bool is_uuid(std::string_view s) {
    if (s.size() != kUuid) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool real_dir(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::optional<std::string> staged_version(std::string_view name) {
    if (!quarn_json::utf8::is_valid(name)) return std::nullopt;
    if (!name.starts_with(kPrefix)) return std::nullopt;
    std::string_view rest = name.substr(kPrefix.size());
    if (rest.ends_with(".part")) {
        rest.remove_suffix(5);
    } else if (rest.ends_with(".tmp") && rest.size() > 4 + kUuid + 1 &&
               rest[rest.size() - 4 - kUuid - 1] == '.' &&
               is_uuid(rest.substr(rest.size() - 4 - kUuid, kUuid))) {
        rest.remove_suffix(4 + kUuid + 1);
    }
    if (!rest.ends_with(kSuffix)) return std::nullopt;
    rest.remove_suffix(kSuffix.size());
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::vector<std::string> nsis_args(std::optional<std::string_view> profile_dir) {
    std::vector<std::string> args{"/P", "/R", "/UPDATE"};
    if (!profile_dir) return args;
    std::string dir(*profile_dir);
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    if (dir.empty() || dir.back() == ':') dir += "\\.";
    bool space = false;
    // White space up to the first byte that is not UTF-8.
    for (std::size_t i = 0; i < dir.size() && !space;) {
        const auto cp = quarn_json::utf8::decode_at(dir, i);
        if (!cp.valid) break;
        space = quarn_contract::unicode::is_white_space(cp.value);
        i += cp.length;
    }
    if (space) dir = "\"" + dir + "\"";
    args.insert(args.end(), {"/ARGS", "--profile-dir", std::move(dir)});
    return args;
}

Swept sweep(const std::filesystem::path& profile_dir, std::string_view running_version) {
    Swept out;
    const auto updates = profile_dir / "updates";
    const auto staging = updates / "staging";
    if (!real_dir(updates) || !real_dir(staging)) return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(staging, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec || !std::filesystem::is_regular_file(status)) continue;
        const auto version = staged_version(it->path().filename().native());
        if (!version) continue;
        auto newer = updater_feed::is_newer(*version, running_version);
        if (!newer || *newer) continue; // not a version, or still to be installed
        std::error_code rm;
        if (std::filesystem::remove(it->path(), rm) && !rm)
            out.removed.push_back(it->path());
        else
            out.failed.push_back(it->path());
    }
    return out;
}

} // namespace quarn_desktop_lib::updater_relaunch
