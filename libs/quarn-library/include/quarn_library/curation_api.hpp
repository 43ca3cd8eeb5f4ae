#pragma once
// The records the library's curation operations answer with: tag counts and the lineage view of
// a take. The operations themselves are members of the facade (`service::Library::add_tag`,
// `remove_tag`, `set_tags`, `set_like`, `tag_counts`, `filter`, `track_lineage`) and of the
// store (`store::LibraryStore::touch`, `add_tag`, `remove_tag`, `set_tags`, `rate`,
// `tag_counts`).
#include "quarn_contract/library.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_library::curation_api {

using quarn_json::field;

// One tag and the number of live tracks that carry it.
struct TagCount {
    std::string tag;
    std::uint64_t count = 0;

    friend bool operator==(const TagCount&, const TagCount&) = default;

    static constexpr std::string_view json_name = "TagCount";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("tag", &TagCount::tag), field("count", &TagCount::count)};
    }
};

// Where a take comes from (oldest ancestor first, the take last), what was derived from it, and
// the SHA-256 of its audio when that could be read.
struct TrackLineageView {
    std::vector<quarn_contract::library::LibraryTrack> chain;
    std::vector<quarn_contract::library::LibraryTrack> derivatives;
    std::optional<std::string> source_sha256;

    static constexpr std::string_view json_name = "TrackLineageView";
    template <class = void> static constexpr auto json_fields() {
        using V = TrackLineageView;
        return quarn_json::Fields{field("chain", &V::chain), field("derivatives", &V::derivatives),
                                  field("sourceSha256", &V::source_sha256)};
    }
};

} // namespace quarn_library::curation_api
