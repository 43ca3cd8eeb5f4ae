#include "quarn_core/host/adapter_root.hpp"

#include "quarn_adapters/error.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include <dirent.h>
#include <unistd.h>

namespace quarn_core::host::adapter_root {

fs::path adapters_root(const fs::path& heavy_root, const quarn_storage::endpoints::EnvLookup& env) {
    return fs::absolute(quarn_adapters::library::adapters_root(heavy_root, env));
}

fs::path generation_adapter_root(const fs::path& adapters_root) {
    return adapters_root / "engine-root";
}

std::expected<std::vector<ImportedAdapterRecord>, std::string>
list_adapters(const fs::path& adapters_root) {
    auto document = quarn_adapters::library::read_document_blocking(adapters_root / "library.json");
    if (!document) return std::unexpected(document.error().display());
    return quarn_adapters::library::newest_first(std::move(document->adapters));
}

std::string name_for_record(const ImportedAdapterRecord& record) {
    std::string slug;
    bool gap = false;
    for (const char c : record.disclosure.details.display_name) {
        if (!quarn_json::ascii::is_alnum(c)) {
            gap = true;
            continue;
        }
        if (gap && !slug.empty()) slug += '-';
        gap = false;
        slug += quarn_json::ascii::to_lower(c);
    }
    if (slug.size() > 40) slug.resize(40);
    if (slug.empty()) slug = "style";
    return slug + "-" + record.sha256.substr(0, 8);
}

std::optional<std::string> weights_file_of(const ImportedAdapterRecord& record) {
    for (const auto& f : record.files)
        if (f.name.size() >= 12 && f.name.ends_with(".safetensors")) return f.name;
    return std::nullopt;
}

namespace {

// A relative path of plain pieces: no empty, ".", ".." or absolute piece, so it stays beneath
// the adapter's folder.
bool confined(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const auto end = std::min(rel.find('/', start), rel.size());
        const auto piece = rel.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::expected<void, std::error_code>
sync_generation_adapter_root(const fs::path& engine_root, const fs::path& adapters_root,
                             const std::vector<ImportedAdapterRecord>& records) {
    std::error_code ec;
    fs::create_directories(engine_root, ec);
    if (ec) return std::unexpected(ec);

    std::map<std::string, fs::path> wanted;
    for (const auto& r : records) {
        if (r.format != quarn_contract::adapters::ImportedAdapterFormat::Safetensors) continue;
        auto weights = weights_file_of(r);
        if (!weights) continue;
        if (!quarn_adapters::error::is_record_id(r.id) || !confined(*weights)) continue;
        // Newest first: a later (earlier-imported) record with the same name wins.
        wanted[name_for_record(r) + ".safetensors"] = adapters_root / "items" / r.id / *weights;
    }

    if (DIR* dir = ::opendir(engine_root.c_str())) {
        while (true) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) break;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const bool keep =
                quarn_storage::utf8::valid(name) && wanted.contains(std::string(name));
            // As a file only: a folder placed here stays.
            if (!keep) (void)::unlinkat(::dirfd(dir), e->d_name, 0);
        }
        ::closedir(dir);
    }

    for (const auto& [name, source] : wanted) {
        const auto target = engine_root / name;
        if (::link(source.c_str(), target.c_str()) != 0 && errno != EEXIST)
            return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

quarn_sdk::manifest::PluginManifest
with_generation_adapter_root(quarn_sdk::manifest::PluginManifest manifest, const fs::path& root) {
    if (manifest.kind != quarn_sdk::manifest::PluginKind::Engine || !manifest.executable)
        return manifest;
    auto& args = manifest.executable->args;
    if (!args) args.emplace();
    if (std::find(args->begin(), args->end(), kAdaptersFlag) != args->end()) return manifest;
    args->emplace_back(kAdaptersFlag);
    args->push_back(quarn_storage::utf8::lossy(root.native()));
    return manifest;
}

} // namespace quarn_core::host::adapter_root
