#include "quarn_plugins/shelf.hpp"

#include "quarn_plugins/shelf_remove.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_plugins::shelf {
namespace {

using quarn_sdk::manifest::PluginKind;

ShelfCommercial commercial_of(const quarn_contract::model_license::ModelLicenseNotice& n) {
    using quarn_contract::model_license::ModelCommercialUse;
    if (!n.commercial) return ShelfCommercial::Unknown;
    switch (*n.commercial) {
    case ModelCommercialUse::Yes:
        return ShelfCommercial::Yes;
    case ModelCommercialUse::CreatorOnly:
        return ShelfCommercial::CreatorOnly;
    case ModelCommercialUse::No:
        return ShelfCommercial::No;
    }
    return ShelfCommercial::Unknown;
}

std::optional<double> finite_or_none(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

} // namespace

Result<ShelfEntry> entry(const PluginStore& store, const quarn_sdk::manifest::PluginManifest& m,
                         std::optional<double> last_used) {
    ShelfEntry row;
    if (m.model_licenses) {
        for (const auto& n : *m.model_licenses)
            row.model_licenses.push_back({n.model, n.spdx, n.terms_url, commercial_of(n)});
    }
    if (m.presets && !m.presets->empty()) {
        double least = (*m.presets)[0].min_vram_mb;
        for (const auto& p : *m.presets)
            least = std::min(least, p.min_vram_mb);
        row.min_vram_mb = least;
    }
    if (!is_safe_segment(m.id)) return std::unexpected(PluginError::invalid_segment("id"));
    auto bytes = shelf_remove::dir_bytes(store.paths().root() / m.id);
    if (!bytes) return std::unexpected(bytes.error());
    row.bytes_on_disk = *bytes;
    const auto& lic = row.model_licenses;
    if (lic.empty() || std::any_of(lic.begin(), lic.end(), [](const auto& l) {
            return l.commercial == ShelfCommercial::Unknown;
        })) {
        row.commercial = ShelfCommercial::Unknown;
    } else {
        auto any = [&](ShelfCommercial c) {
            return std::any_of(lic.begin(), lic.end(),
                               [c](const auto& l) { return l.commercial == c; });
        };
        row.commercial = any(ShelfCommercial::No)            ? ShelfCommercial::No
                         : any(ShelfCommercial::CreatorOnly) ? ShelfCommercial::CreatorOnly
                                                             : ShelfCommercial::Yes;
    }
    row.plugin_id = m.id;
    row.name = m.name;
    row.version = m.version;
    row.kind = m.kind;
    row.license = m.license;
    row.min_vram_mb = finite_or_none(row.min_vram_mb);
    row.last_used = finite_or_none(last_used);
    return row;
}

Result<std::vector<ShelfEntry>> model_shelf(const PluginStore& store) {
    const auto last = store.last_used();
    auto packs = store.list_installed();
    if (!packs) return std::unexpected(packs.error());
    std::vector<ShelfEntry> rows;
    for (const auto& pack : *packs) {
        if (!pack.active_version) continue;
        auto m = store.read_installed_manifest_unchecked(pack.id, *pack.active_version);
        if (!m) continue;
        if (m->kind != PluginKind::Engine && m->kind != PluginKind::Processor &&
            m->kind != PluginKind::ImageGen && m->kind != PluginKind::Training)
            continue;
        std::optional<double> used;
        if (auto it = last.find(m->id); it != last.end()) used = it->second;
        auto row = entry(store, *m, used);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

std::expected<std::vector<ShelfEntry>, std::string> ipc_model_shelf(const PluginStore& store) {
    auto rows = model_shelf(store);
    if (!rows) return std::unexpected("model shelf failed: " + rows.error().display());
    return std::move(*rows);
}

} // namespace quarn_plugins::shelf
