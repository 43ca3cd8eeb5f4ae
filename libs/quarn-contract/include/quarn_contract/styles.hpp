#pragma once
// The community styles as the renderer's styles screen lists them: one flat view per entry of
// the signed community trainings index, joined with two facts of this installation. Only written.
#include "quarn_contract/training.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::styles {

using quarn_json::field;

// The view owns copies of the index entry's texts and lists, so it outlives the index.
struct StyleIndexEntryView {
    std::string id;
    std::string name;
    std::uint64_t version = 0;
    std::vector<training::TrainingCategory> categories; // in index order
    std::vector<std::string> tags;
    std::uint64_t bytes = 0;          // 0 where the index gives a value below 1
    std::uint64_t download_count = 0; // 0 where the index gives a value below 1
    bool has_preview = false;
    std::string created_at; // as the index writes it
    std::string updated_at;
    bool yours = false; // published from this installation
    std::optional<std::string> installed_adapter_id;

    static constexpr std::string_view json_name = "StyleIndexEntryView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &StyleIndexEntryView::id),
            field("name", &StyleIndexEntryView::name),
            field("version", &StyleIndexEntryView::version),
            field("categories", &StyleIndexEntryView::categories),
            field("tags", &StyleIndexEntryView::tags),
            field("bytes", &StyleIndexEntryView::bytes),
            field("downloadCount", &StyleIndexEntryView::download_count),
            field("hasPreview", &StyleIndexEntryView::has_preview),
            field("createdAt", &StyleIndexEntryView::created_at),
            field("updatedAt", &StyleIndexEntryView::updated_at),
            field("yours", &StyleIndexEntryView::yours),
            field("installedAdapterId", &StyleIndexEntryView::installed_adapter_id)};
    }
};

// The answer to "styles:index".
struct StylesIndexView {
    std::vector<StyleIndexEntryView> entries; // in the index's order
    std::int64_t fetched_at = 0;              // milliseconds since the Unix epoch
    bool from_cache = false;

    static constexpr std::string_view json_name = "StylesIndexView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("entries", &StylesIndexView::entries),
                                  field("fetchedAt", &StylesIndexView::fetched_at),
                                  field("fromCache", &StylesIndexView::from_cache)};
    }
};

// The payload of "styles:download-progress": bytes of the adapter file written so far, its size
// in the index and the whole percent reached (rounded down; 0 for a size of 0).
struct StylesDownloadProgress {
    std::string id;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::uint64_t percent = 0;

    bool operator==(const StylesDownloadProgress&) const = default;
    static constexpr std::string_view json_name = "StylesDownloadProgress";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &StylesDownloadProgress::id),
                                  field("received", &StylesDownloadProgress::received),
                                  field("total", &StylesDownloadProgress::total),
                                  field("percent", &StylesDownloadProgress::percent)};
    }
};

} // namespace quarn_contract::styles

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::styles::StylesIndexView);
