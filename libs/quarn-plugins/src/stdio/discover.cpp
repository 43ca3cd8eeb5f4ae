#include "quarn_plugins/stdio/discover.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_storage/read_file.hpp"

#include "../fs_util.hpp"

#include <algorithm>
#include <set>

namespace quarn_plugins::stdio::discover {
namespace {

constexpr std::string_view kTarget = "quarn_plugins::stdio::discover";

// The per-user family data root of the sibling-application protocol, Linux form.
std::optional<std::filesystem::path>
family_data_root(const quarn_storage::endpoints::EnvLookup& env) {
    if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
        return std::filesystem::path(*xdg) / "vexlo";
    if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute())
        return std::filesystem::path(*home) / ".local" / "share" / "vexlo";
    return std::nullopt;
}

bool is_manifest_file(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec); // links followed
}

std::vector<std::filesystem::path> candidates_of(const std::filesystem::path& root) {
    const std::filesystem::path own = root / manifest::kManifestFile;
    if (is_manifest_file(own)) return {own};
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end;) {
        const std::filesystem::path candidate = it->path() / manifest::kManifestFile;
        if (is_manifest_file(candidate)) out.push_back(candidate);
        it.increment(ec);
        if (ec) break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

const Discovered* Discovery::get(std::string_view id) const {
    for (const auto& p : plugins) {
        if (p.manifest.id == id) return &p;
    }
    return nullptr;
}

std::vector<std::filesystem::path> plugin_roots(const quarn_storage::endpoints::EnvLookup& env) {
    std::vector<std::filesystem::path> roots;
    if (auto list = env("VEXLO_PLUGIN_PATH")) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = list->find(':', start);
            const std::string piece =
                list->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!piece.empty()) roots.emplace_back(piece);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    if (auto family = family_data_root(env)) roots.push_back(*family / "plugins");
    return roots;
}

Discovery discover(const std::vector<std::filesystem::path>& roots) {
    Discovery out;
    std::set<std::string> ids;
    auto skip = [&](const std::filesystem::path& path, std::string reason) {
        log::emit(log::LogLevel::Info, kTarget, "vexlo stdio plugin skipped: " + reason,
                  {{"path", quarn_json::Value(quarn_json::String(path.string()))}});
        out.skipped.push_back({path, std::move(reason)});
    };
    for (const auto& root : roots) {
        for (const auto& candidate : candidates_of(root)) {
            auto bytes = quarn_storage::read_document(candidate, paths::kMaxManifestBytes);
            if (!bytes) {
                skip(candidate, "unreadable: " + bytes.error().message());
                continue;
            }
            if (!quarn_json::utf8::is_valid(*bytes)) {
                skip(candidate, "unreadable: stream did not contain valid UTF-8");
                continue;
            }
            auto document = quarn_json::parse(*bytes, {quarn_json::DuplicateKeys::LastWins, 128});
            if (!document) {
                skip(candidate, "invalid JSON: " + document.error().display());
                continue;
            }
            auto parsed = manifest::parse_stdio_manifest_text(*bytes, *document);
            if (auto* rejected = std::get_if<manifest::Rejection>(&parsed)) {
                skip(candidate, rejected->reason());
                continue;
            }
            auto& m = std::get<manifest::StdioManifest>(parsed);
            if (ids.contains(m.id)) {
                skip(candidate, m.id + " shadowed by an earlier root");
                continue;
            }
            ids.insert(m.id);
            out.plugins.push_back({candidate.parent_path(), std::move(m)});
        }
    }
    return out;
}

} // namespace quarn_plugins::stdio::discover
