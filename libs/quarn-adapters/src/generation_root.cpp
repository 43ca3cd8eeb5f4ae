#include "quarn_adapters/generation_root.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/styles/registry_name.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quarn_adapters::generation_root {

namespace {

// Link name to weights file, in byte order of the names.
using Links = std::map<std::string, fs::path>;

// The document's reader admits only well-formed ids and the format's fixed file names, so every
// path stays inside the adapter's folder under "items".
Links wanted_links(const fs::path& items, const std::vector<ImportedAdapterRecord>& newest_first) {
    Links wanted;
    for (const auto& r : newest_first) {
        if (r.format != quarn_contract::adapters::ImportedAdapterFormat::Safetensors) continue;
        auto weights = weights_file_of(r);
        if (!weights) continue;
        // Newest first: a later (earlier-imported) record with the same name wins.
        wanted[name_for_record(r) + ".safetensors"] = items / r.id / *weights;
    }
    return wanted;
}

std::expected<void, AdapterError> link_all(const fs::path& root, const Links& wanted) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(error::io(ec));

    if (const quarn_storage::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir) {
        for (const auto& e : quarn_storage::tree::list_at(dir.get()).entries) {
            const bool keep = quarn_storage::utf8::valid(e.name) && wanted.contains(e.name);
            // As a file only: a folder placed here stays.
            if (!keep) (void)::unlinkat(dir.get(), e.name.c_str(), 0);
        }
    }

    for (const auto& [name, source] : wanted) {
        const auto target = root / name;
        if (::link(source.c_str(), target.c_str()) != 0 && errno != EEXIST)
            return std::unexpected(error::io(std::error_code(errno, std::generic_category())));
    }
    return {};
}

} // namespace

std::string name_for_record(const ImportedAdapterRecord& record) {
    return quarn_contract::styles::style_registry_name(record.disclosure.details.display_name,
                                                       record.sha256);
}

std::optional<std::string> weights_file_of(const ImportedAdapterRecord& record) {
    for (const auto& f : record.files)
        if (f.name.size() >= 12 && f.name.ends_with(".safetensors")) return f.name;
    return std::nullopt;
}

fs::path generation_adapter_root(const fs::path& library_root) {
    return library_root / "engine-root";
}

boost::asio::awaitable<std::expected<fs::path, AdapterError>>
sync_generation_adapter_root(const AdapterLibrary& library) {
    auto records = co_await library.list();
    if (!records) co_return std::unexpected(std::move(records.error()));
    auto root = generation_adapter_root(library.root());
    auto linking =
        quarn_async::run_blocking([root, wanted = wanted_links(library.items(), *records)] {
            return link_all(root, wanted);
        });
    auto linked = co_await std::move(linking);
    if (!linked) co_return std::unexpected(std::move(linked.error()));
    co_return root;
}

PluginManifest with_generation_adapter_root(PluginManifest manifest, const fs::path& root) {
    if (manifest.kind != quarn_sdk::manifest::PluginKind::Engine || !manifest.executable)
        return manifest;
    const auto& args = manifest.executable->args;
    if (args && std::find(args->begin(), args->end(), kAdaptersFlag) != args->end())
        return manifest;
    return manifest_with_adapter_root(std::move(manifest), root);
}

PluginManifest manifest_with_adapter_root(PluginManifest verified, const fs::path& folder) {
    if (!verified.executable) return verified;
    auto& args = verified.executable->args;
    if (!args) args.emplace();
    args->emplace_back(kAdaptersFlag);
    args->push_back(quarn_storage::utf8::lossy(folder.native()));
    return verified;
}

} // namespace quarn_adapters::generation_root
