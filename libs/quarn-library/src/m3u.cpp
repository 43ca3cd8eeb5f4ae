#include "quarn_library/playlists/m3u.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/saturate.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/ids.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn_library::playlists::m3u {

namespace {

std::int64_t seconds_of(std::optional<double> duration) {
    if (!duration || !std::isfinite(*duration) || *duration < 0) return -1;
    // Halves away from zero.
    return quarn_json::saturating_cast<std::int64_t>(std::round(*duration));
}

} // namespace

std::string one_line(std::string_view text) {
    return std::string(quarn_contract::unicode::trim_white_space(
        quarn_contract::names::replace_hidden(text, ' ')));
}

std::string m3u_text(const std::vector<M3uEntry>& entries) {
    std::string out = "#EXTM3U\n";
    for (const auto& e : entries) {
        out += "#EXTINF:";
        out += std::to_string(seconds_of(e.duration));
        out += ",";
        out += one_line(e.title);
        out += "\n";
        out += one_line(e.path);
        out += "\n";
    }
    return out;
}

std::string m3u_file_name(std::string_view playlist_name) {
    // The export stages the file as "<file name>.<uuid>.tmp", which must fit a file name too.
    constexpr std::size_t kRoom = quarn_contract::names::kMaxFileNameBytes - kMaxFileNameBytes +
                                  std::string_view(".m3u").size();
    return quarn_contract::names::file_stem(playlist_name, {'-', "playlist", "playlist", kRoom}) +
           ".m3u";
}

bool is_export_temporary(std::string_view name) {
    constexpr std::size_t kUuid = 36;
    constexpr std::string_view kTail = ".tmp";
    constexpr std::string_view kHead = ".m3u.";
    if (!name.ends_with(kTail) || name.size() < kHead.size() + kUuid + kTail.size()) return false;
    const std::string_view rest = name.substr(0, name.size() - kTail.size());
    if (!quarn_storage::ids::is_uuid_shape(rest.substr(rest.size() - kUuid))) return false;
    return rest.substr(0, rest.size() - kUuid).ends_with(kHead);
}

void sweep_export_temporaries(const std::filesystem::path& tracks_root) {
    namespace fs = std::filesystem;
    const fs::path folder = tracks_root / kExportFolder;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder, ec))) return;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
        if (is_export_temporary(it->path().filename().string())) fs::remove(it->path(), ignored);
    }
}

} // namespace quarn_library::playlists::m3u
