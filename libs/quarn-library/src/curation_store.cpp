// Curation over the library document: tags, likes, tag counts, the take filter and the lineage
// view, as the store's document changes and the facade's operations.
#include "quarn_library/service.hpp"

#include "audio_digests.hpp"

#include "quarn_library/curation.hpp"
#include "quarn_library/lineage_request.hpp"

#include "quarn_storage/hash.hpp"

#include <algorithm>
#include <unordered_map>

namespace quarn_library::store {

Task<TrackRecord> LibraryStore::touch(std::string id, std::function<bool(TrackRecord&)> change) {
    const double t = now();
    std::optional<TrackRecord> out;
    std::function<bool(TrackRecord&)> apply = [&](TrackRecord& track) {
        const bool changed = change(track);
        if (changed) track.updated_at = Finite::or_zero(t);
        out.emplace(track);
        return changed;
    };
    auto done = co_await mutate_track_erased(id, std::move(apply));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*out);
}

Task<TrackRecord> LibraryStore::add_tag(std::string id, std::string tag) {
    const auto wanted = curation::normalize_tag(tag);
    std::function<bool(TrackRecord&)> change = [&wanted](TrackRecord& track) {
        if (!wanted) return false;
        for (const auto& t : track.tags)
            if (curation::normalize_tag(t) == wanted) return false;
        track.tags.push_back(*wanted);
        return true;
    };
    co_return co_await touch(std::move(id), std::move(change));
}

Task<TrackRecord> LibraryStore::remove_tag(std::string id, std::string tag) {
    const auto wanted = curation::normalize_tag(tag);
    std::function<bool(TrackRecord&)> change = [&wanted](TrackRecord& track) {
        if (!wanted) return false;
        const auto removed = std::erase_if(
            track.tags, [&](const std::string& t) { return curation::normalize_tag(t) == wanted; });
        return removed > 0;
    };
    co_return co_await touch(std::move(id), std::move(change));
}

Task<TrackRecord> LibraryStore::set_tags(std::string id, std::vector<std::string> tags) {
    auto normalized = curation::normalize_tags(tags);
    std::function<bool(TrackRecord&)> change = [&normalized](TrackRecord& track) {
        if (track.tags == normalized) return false;
        track.tags = normalized;
        return true;
    };
    co_return co_await touch(std::move(id), std::move(change));
}

Task<TrackRecord> LibraryStore::rate(std::string id, double rating) {
    std::function<bool(TrackRecord&)> change = [rating](TrackRecord& track) {
        if (track.rating.value() == rating) return false;
        track.rating = Finite::or_zero(rating);
        return true;
    };
    co_return co_await touch(std::move(id), std::move(change));
}

Task<std::vector<curation_api::TagCount>> LibraryStore::tag_counts() {
    auto count = [](const LibraryData& doc) {
        std::unordered_map<std::string, std::uint64_t> counts;
        for (const auto& t : doc.tracks) {
            if (t.trashed()) continue;
            for (auto& tag : curation::normalize_tags(t.tags))
                ++counts[std::move(tag)];
        }
        std::vector<curation_api::TagCount> out;
        out.reserve(counts.size());
        for (auto& [tag, n] : counts)
            out.push_back(curation_api::TagCount{tag, n});
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            if (a.count != b.count) return a.count > b.count;
            return a.tag < b.tag; // UTF-8 byte order is code point order
        });
        return out;
    };
    co_return co_await read<std::vector<curation_api::TagCount>>(count);
}

} // namespace quarn_library::store

namespace quarn_library::service {

namespace {

// The take filter behind the facade's filter seam.
class TakeFilterSeam final : public TrackFilter {
public:
    explicit TakeFilterSeam(const curation::TakeFilter& filter) : filter_(filter) {}
    Result<Unit> validate() const override {
        if (auto ok = filter_.validate(); !ok) return std::unexpected(std::move(ok.error()));
        return Unit{};
    }
    bool needs_stems() const override { return filter_.has_stems.has_value(); }
    bool matches(const TrackRecord& track, const std::map<std::string, DetectedTrackFacts>& facts,
                 const std::set<std::string>& with_stems) const override {
        const auto it = facts.find(track.id);
        return filter_.matches(track, it == facts.end() ? nullptr : &it->second,
                               with_stems.contains(track.id));
    }

private:
    const curation::TakeFilter& filter_;
};

Result<LibraryTrack> row_of(const Library& library, const Result<TrackRecord>& record) {
    if (!record) return std::unexpected(record.error());
    return library.row(*record);
}

} // namespace

Task<LibraryTrack> Library::add_tag(std::string id, std::string tag) {
    auto s = co_await store();
    auto record = co_await s->add_tag(std::move(id), std::move(tag));
    co_return row_of(*this, record);
}

Task<LibraryTrack> Library::remove_tag(std::string id, std::string tag) {
    auto s = co_await store();
    auto record = co_await s->remove_tag(std::move(id), std::move(tag));
    co_return row_of(*this, record);
}

Task<LibraryTrack> Library::set_tags(std::string id, std::vector<std::string> tags) {
    auto s = co_await store();
    auto record = co_await s->set_tags(std::move(id), std::move(tags));
    co_return row_of(*this, record);
}

Task<LibraryTrack> Library::set_like(std::string id, curation::LikeState like) {
    auto s = co_await store();
    auto record = co_await s->rate(std::move(id), curation::rating_of(like));
    co_return row_of(*this, record);
}

Task<std::vector<curation_api::TagCount>> Library::tag_counts() {
    auto s = co_await store();
    co_return co_await s->tag_counts();
}

Task<std::vector<LibraryTrack>> Library::filter(curation::TakeFilter filter) {
    const TakeFilterSeam seam(filter);
    co_return co_await filter_tracks(seam);
}

std::vector<LibraryTrack> Library::lineage_rows(std::span<const TrackRecord> tracks) const {
    std::vector<LibraryTrack> rows;
    rows.reserve(tracks.size());
    for (const auto& t : tracks) {
        LibraryTrack r = row(t);
        if (r.lineage && t.lineage && t.lineage->request)
            r.lineage->request = lineage_request::renderer_request(*t.lineage->request);
        rows.push_back(std::move(r));
    }
    return rows;
}

boost::asio::awaitable<std::optional<std::string>> Library::audio_sha256(std::string id) {
    auto audio = co_await track_audio_file(std::move(id));
    if (!audio) co_return std::nullopt;
    auto digesting = digests_->digest(*audio);
    co_return co_await std::move(digesting);
}

Task<curation_api::TrackLineageView> Library::track_lineage(std::string id) {
    auto s = co_await store();
    using Found = Result<std::pair<std::vector<TrackRecord>, std::vector<TrackRecord>>>;
    auto gather = [&id](const store::LibraryData& doc) -> Found {
        auto chain = lineage::chain(doc.tracks, id);
        if (!chain) return std::unexpected(std::move(chain.error()));
        return std::pair{std::move(*chain), lineage::children(doc.tracks, id)};
    };
    auto found = co_await s->read<Found>(gather);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(std::move(found->error()));
    curation_api::TrackLineageView view;
    view.chain = lineage_rows((*found)->first);
    view.derivatives = lineage_rows((*found)->second);
    view.source_sha256 = co_await audio_sha256(id);
    co_return view;
}

} // namespace quarn_library::service
