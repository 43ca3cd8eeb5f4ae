#include "quarn_media/staged.hpp"

#include "quarn_process/gone.hpp"

#include "quarn_json/utf8.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace quarn_media::staged {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHex = 16;
constexpr std::size_t kMaxPidDigits = 9;
constexpr std::size_t kMaxNameBytes = 255; // NAME_MAX of the file systems a user's folder is on

bool digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".<name>.<pid>-<nanos>" before `suffix`: the pid, or none.
std::optional<long> stamped_pid(std::string_view name, std::string_view suffix) {
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dot = name.rfind('.');
    // A name of at least one byte between the leading dot and the stamp.
    if (dot == std::string_view::npos || dot < 2) return std::nullopt;
    const std::string_view stamp = name.substr(dot + 1);
    const auto dash = stamp.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid = stamp.substr(0, dash);
    if (!digits(pid) || pid.size() > kMaxPidDigits || !digits(stamp.substr(dash + 1)))
        return std::nullopt;
    return std::stol(std::string(pid));
}

// "<stem>.<16 hex>" or "<stem>.<pid>-<16 hex>" before the suffix: whether it is one, and the pid
// of the stamped form.
std::optional<std::optional<long>> export_part(std::string_view name) {
    if (!name.ends_with(kExportPartSuffix) || name.size() < 1 + 1 + kHex + kExportPartSuffix.size())
        return std::nullopt;
    name.remove_suffix(kExportPartSuffix.size());
    if (!lower_hex(name.substr(name.size() - kHex))) return std::nullopt;
    name.remove_suffix(kHex);
    if (name.ends_with('.')) return std::optional<long>{};
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    const auto dot = name.rfind('.');
    // A stem of at least one byte before the stamp.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view pid = name.substr(dot + 1);
    if (!digits(pid) || pid.size() > kMaxPidDigits) return std::nullopt;
    return std::optional<long>(std::stol(std::string(pid)));
}

using Clock = std::chrono::system_clock;

Clock::time_point changed(const struct stat& st) {
    return Clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The latest change of a staging folder or of anything in it, links not followed: a hand-off
// copying a long mix changes only the file it writes. What cannot be read counts as changed now,
// so a folder is never taken for stale on a guess.
Clock::time_point newest_change(const fs::path& folder, const struct stat& own) {
    Clock::time_point newest = changed(own);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return Clock::now();
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return Clock::now();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return Clock::now();
        newest = std::max(newest, changed(st));
    }
    return newest;
}

} // namespace

std::optional<Staged> parse(std::string_view name) {
    if (auto pid = stamped_pid(name, kHandoffSuffix)) return Staged{Form::Handoff, pid};
    if (auto pid = stamped_pid(name, kPackSuffix)) return Staged{Form::Pack, pid};
    if (auto stamp = export_part(name)) return Staged{Form::ExportPart, *stamp};
    return std::nullopt;
}

std::string stamped_name(std::string_view name, std::string_view suffix) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos =
        since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return "." + std::string(name) + "." + std::to_string(::getpid()) + "-" +
           std::to_string(nanos) + std::string(suffix);
}

std::string staging_file_name(std::string_view stem) {
    std::string hex;
    for (const char c : quarn_storage::ids::uuid_v4())
        if (c != '-' && hex.size() < kHex) hex.push_back(c);
    const std::string tail =
        "." + std::to_string(::getpid()) + "-" + hex + std::string(kExportPartSuffix);
    // A target whose name fits leaves room for its staging file: a long stem is cut (at a
    // character) rather than the export refused.
    if (stem.size() + tail.size() > kMaxNameBytes)
        stem = stem.substr(
            0, quarn_json::utf8::boundary_at_or_before(stem, kMaxNameBytes - tail.size()));
    return std::string(stem) + tail;
}

std::size_t sweep(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    const auto now = std::chrono::system_clock::now();
    // The writer of a stamp whose process is gone never comes back (this process is never gone).
    const auto ended = [](long pid) { return quarn_process::gone(static_cast<pid_t>(pid)); };
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto staged = parse(it->path().filename().native());
        if (!staged) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const bool folder_form = staged->form == Form::Handoff || staged->form == Form::Pack;
        if (folder_form ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
        const bool dead = staged->pid && ended(*staged->pid);
        if (!dead && (folder_form ? now - newest_change(it->path(), st) < kStaleFolder
                                  : now - changed(st) < kStale))
            continue;
        if (folder_form ? quarn_storage::tree::remove_tree(it->path()).has_value()
                        : ::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

} // namespace quarn_media::staged
