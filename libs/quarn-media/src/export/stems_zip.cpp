#include "quarn_media/export/stems_zip.hpp"
#include "quarn_media/handoff.hpp"

#include "../zip/writer.hpp"

#include "quarn_contract/unicode.hpp"

#include <unordered_set>

namespace quarn_media::export_::stems_zip {

namespace {

constexpr std::string_view kManifest = "manifest.txt";

ExportError zip_failed(const std::string& text) {
    return ExportError{"stems zip: " + text, "zip_failed"};
}

} // namespace

bool plain_entry_name(std::string_view name) {
    // The hand-off package's rule for plain names, and no hidden file or manifest twin.
    return !name.empty() && name != kManifest && name.front() != '.' &&
           handoff::names::is_plain(name);
}

Result<std::vector<std::byte>> stems_zip(std::span<const StemZipEntry> stems,
                                         std::span<const std::byte> manifest) {
    if (stems.empty())
        return std::unexpected(ExportError{"this take has no stems to export", "no_stems"});
    std::unordered_set<std::string_view> seen;
    for (const StemZipEntry& stem : stems) {
        if (!plain_entry_name(stem.name) || !seen.insert(stem.name).second)
            return std::unexpected(
                ExportError{"stem name " + quarn_contract::unicode::quoted_literal(stem.name) +
                                " cannot go in a zip",
                            "bad_stem"});
    }
    auto writer = zip::Writer::in_memory();
    if (!writer) return std::unexpected(zip_failed(writer.error()));
    for (const StemZipEntry& stem : stems)
        if (auto added = writer->add(stem.name, stem.bytes); !added)
            return std::unexpected(zip_failed(added.error()));
    if (auto added = writer->add(kManifest, manifest); !added)
        return std::unexpected(zip_failed(added.error()));
    auto bytes = writer->finish();
    if (!bytes) return std::unexpected(zip_failed(bytes.error()));
    return std::move(*bytes);
}

Result<std::vector<std::byte>> stems_zip_tagged(std::span<const StemZipEntry> stems,
                                                std::string_view manifest, const ExportTags& tags) {
    if (stems.empty()) return stems_zip(stems, {});
    if (auto checked = check_tags(tags); !checked) return std::unexpected(checked.error());
    std::vector<StemZipEntry> tagged;
    tagged.reserve(stems.size());
    for (const StemZipEntry& stem : stems)
        tagged.push_back({stem.name, retag::retag_wav(stem.bytes, tags)});

    std::string text(manifest);
    if (tags.comment) {
        const std::string_view recipe = quarn_contract::unicode::trim_white_space(*tags.comment);
        if (!recipe.empty()) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += "\nRecipe:\n";
            text += recipe;
            text += '\n';
        }
    }
    return stems_zip(tagged, std::as_bytes(std::span(text.data(), text.size())));
}

} // namespace quarn_media::export_::stems_zip
