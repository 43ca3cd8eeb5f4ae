#include "quarn_library/render_temp.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace quarn_library::render_temp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerSuffix = ".rendering";
constexpr std::array<std::string_view, 4> kOperations{"join", "master", "key-tempo", "stem-mix"};

std::atomic<std::uint64_t> last_stamp{0};

std::uint64_t unique_stamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const std::uint64_t want = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    std::uint64_t seen = last_stamp.load();
    while (true) {
        const std::uint64_t next = want > seen ? want : seen + 1;
        if (last_stamp.compare_exchange_weak(seen, next)) return next;
    }
}

// ".<operation>-<digits>.wav" of one of the render operations.
bool is_temporary_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(".wav")) return false;
    name.remove_prefix(1);
    name.remove_suffix(4);
    for (std::string_view operation : kOperations) {
        if (name.size() <= operation.size() + 1 || !name.starts_with(operation) ||
            name[operation.size()] != '-')
            continue;
        const std::string_view digits = name.substr(operation.size() + 1);
        return digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    return false;
}

struct Marked {
    std::string id;
    std::string temporary;
};

// The track and temporary a marker's name stands for.
std::optional<Marked> marker_target(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kMarkerSuffix)) return std::nullopt;
    const std::string_view inner = name.substr(1, name.size() - 1 - kMarkerSuffix.size());
    const auto dot = inner.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view id = inner.substr(0, dot);
    const std::string_view temporary = inner.substr(dot + 1);
    if (!identity::is_track_id(id) || !is_temporary_name(temporary)) return std::nullopt;
    return Marked{std::string(id), std::string(temporary)};
}

// Names in the folder `fd` refers to; the descriptor stays open.
std::optional<std::vector<std::string>> names_in(int fd) {
    const auto listing = quarn_storage::tree::list_at(fd);
    if (!listing.opened) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& entry : listing.entries)
        out.push_back(entry.name);
    return out;
}

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

} // namespace

std::expected<Reservation, std::string> reserve(const fs::path& tracks_root, const fs::path& folder,
                                                std::string_view operation) {
    std::string name = ".";
    name += operation;
    name += '-';
    name += std::to_string(unique_stamp());
    name += ".wav";
    Reservation out{folder / name, tracks_root / ("." + folder.filename().string() + "." + name +
                                                  std::string(kMarkerSuffix))};
    const quarn_storage::UniqueFd made(
        ::open(out.marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) return std::unexpected(system_text(errno));
    return out;
}

void release(const Reservation& reservation) {
    (void)::unlink(reservation.file.c_str());
    const fs::path partial =
        reservation.file.parent_path() / ("." + reservation.file.filename().string() + ".partial");
    (void)::unlink(partial.c_str());
    (void)::unlink(reservation.marker.c_str());
}

void sweep(const fs::path& tracks_root) {
    const quarn_storage::UniqueFd root(
        ::open(tracks_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    auto names = names_in(root.get());
    if (!names) return;
    for (const auto& marker : *names) {
        auto target = marker_target(marker);
        if (!target) continue;
        const quarn_storage::UniqueFd folder(::openat(
            root.get(), target->id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder) {
            auto entries = names_in(folder.get());
            if (!entries) continue;
            bool left = false;
            for (const auto& entry : *entries) {
                const std::string_view e(entry);
                if (!e.starts_with(target->temporary) &&
                    !(e.starts_with('.') && e.substr(1).starts_with(target->temporary)))
                    continue;
                if (::unlinkat(folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT) left = true;
            }
            if (left) continue; // the marker stays with what it names
        } else if (errno != ENOENT) {
            continue;
        }
        (void)::unlinkat(root.get(), marker.c_str(), 0);
    }
}

} // namespace quarn_library::render_temp
