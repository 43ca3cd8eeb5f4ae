#include "quarn_adopt/state.hpp"

#include "quarn_adopt/fsx.hpp"
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/stamp.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace quarn_adopt::state {

namespace fs = std::filesystem;

namespace {

// A marker is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMarkerCap = 64 * 1024;

} // namespace

std::string iso(Time time) {
    const auto days = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::milliseconds>(time - days)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string stamp(Time time) {
    const std::string text = iso(time);
    // "YYYY-MM-DDTHH:MM:SS" without its separators.
    return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) + "T" + text.substr(11, 2) +
           text.substr(14, 2) + text.substr(17, 2);
}

namespace {

namespace document = quarn_storage::document;

document::Verdict<Marker> judge_marker(std::string_view text) {
    auto marker = quarn_json::from_text<Marker>(text);
    if (!marker) return document::Unparsable{marker.error().display()};
    if (marker->version != 1) return document::Unparsable{"marker version 0"};
    return std::move(*marker);
}

// A marker of a newer version is told by its version before its shape, and left as it is:
// never moved aside, never written over.
document::Spec marker_spec(const fs::path& profile) {
    auto spec = fsx::document_spec(profile / kMarkerFile, kMarkerCap, "adoption marker");
    spec.version = document::Version{1};
    return spec;
}

document::Opened<Marker> open_marker(document::File& file) {
    return file.open<Marker>(judge_marker);
}

} // namespace

Result<void> write_marker(const fs::path& profile, const Marker& marker) {
    // What is there is read first: a marker that cannot be read, or one a newer version wrote,
    // is never written over, and one that does not read goes aside under its unique name.
    document::File file(marker_spec(profile));
    (void)open_marker(file);
    return fsx::write_document(file, quarn_json::to_text(marker, {.indent = 2}));
}

std::optional<Marker> read_marker(const fs::path& profile) {
    // The marker is read before anything in the profile is written: its file's first open sweeps
    // the temporary a write of it that died left.
    document::File file(marker_spec(profile));
    auto opened = open_marker(file);
    if (opened.found.state != document::State::Read) return std::nullopt;
    return std::move(opened.doc);
}

Result<Marker> init_fresh(const fs::path& profile, Time now) {
    // The folder reaches the device with its name before the marker is written into it.
    auto made = quarn_storage::atomic::make_folders(profile);
    std::error_code ec;
    if (!made || !fs::is_directory(profile, ec))
        return std::unexpected(AdoptError::io(
            "creating " + path_text(profile),
            !made ? made.error() : std::make_error_code(std::errc::not_a_directory)));
    Marker marker{1, iso(now), std::nullopt, std::nullopt};
    if (auto written = write_marker(profile, marker); !written)
        return std::unexpected(written.error());
    return marker;
}

State detect(const fs::path& profile, probes::Probes& probes) {
    if (auto held = probes::held_by(probes.wevo_lock(profile))) return ProfileInUse{*held};
    if (auto held = probes::held_by(probes.electron_lock(profile))) return ClassicRunning{*held};
    struct stat st {};
    if (::stat(profile.c_str(), &st) != 0) return Fresh{};
    auto parent = fsx::parent_of(profile);
    if (!parent) return Failed{parent.error()};
    std::vector<std::string> names;
    {
        std::error_code ec;
        fs::directory_iterator it(*parent, ec);
        if (ec) return Failed{AdoptError::io("reading " + path_text(*parent), ec)};
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (quarn_storage::utf8::valid(name) && stamp::backup_stamp(name, kBackupPrefix))
                names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> sealed;
    std::vector<fs::path> broken;
    for (const auto& name : names) {
        const fs::path path = *parent / name;
        std::error_code ec;
        if (!fs::is_directory(path, ec)) continue;
        if (manifest::Manifest::read_sealed(path))
            sealed.push_back(path);
        else
            broken.push_back(path);
    }
    if (!broken.empty()) return Interrupted{std::move(broken)};
    if (auto marker = read_marker(profile)) return Adopted{std::move(*marker)};
    if (sealed.empty()) return Classic{};
    return Classic{sealed.back()};
}

} // namespace quarn_adopt::state
