#include "quarn_desktop_lib/adopt_pre_restore.hpp"

#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_storage/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_desktop_lib::adopt_pre_restore {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::vector<fs::path> candidates(const fs::path& profile) {
    std::vector<fs::path> out{profile};
    // A read-only view: looking must never set a damaged settings file aside.
    const quarn_storage::storage::Storage storage(profile, std::nullopt, false);
    const auto data_dir = env("QUARN_DATA_DIR");
    if (auto location =
            storage
                .with_data_dir_override(data_dir ? std::optional<std::string_view>(*data_dir)
                                                 : std::nullopt)
                .storage_location())
        out.emplace_back(location->data_path);
    if (auto marker = quarn_adopt::state::read_marker(profile); marker && marker->backup)
        if (auto m = quarn_adopt::manifest::Manifest::read_sealed(*marker->backup)) {
            out.emplace_back(m->roots.h);
            for (const auto& o : m->roots.overrides)
                out.emplace_back(o.path);
        }
    for (const char* name : {"QUARN_TRACKS_DIR", "QUARN_PLUGINS_DIR", "QUARN_ADAPTERS_DIR"})
        if (auto v = env(name)) out.emplace_back(*v);
    return out;
}

struct Found {
    std::string stamp;
    fs::path path;
};

} // namespace

std::vector<fs::path> find(const fs::path& profile) {
    std::vector<fs::path> parents;
    for (const auto& c : candidates(profile)) {
        if (!c.has_parent_path() || c.parent_path() == c) continue;
        const fs::path parent = c.parent_path();
        if (std::find(parents.begin(), parents.end(), parent) == parents.end())
            parents.push_back(parent);
    }
    std::vector<Found> found;
    for (const auto& parent : parents) {
        std::error_code ec;
        fs::directory_iterator it(parent, ec);
        if (ec) continue;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (!quarn_storage::utf8::valid(name)) continue;
            const auto stamp = quarn_adopt::restore::set_aside_stamp(name);
            if (!stamp) continue;
            struct stat own {};
            if (::lstat(it->path().c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) continue;
            struct stat list {};
            const fs::path list_path = it->path() / quarn_adopt::restore::kListFile;
            if (::stat(list_path.c_str(), &list) != 0 || !S_ISREG(list.st_mode)) continue;
            found.push_back({*stamp, it->path()});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.path > b.path;
    });
    std::vector<fs::path> out;
    for (auto& f : found)
        if (out.empty() || out.back() != f.path) out.push_back(std::move(f.path));
    return out;
}

} // namespace quarn_desktop_lib::adopt_pre_restore
