#include "store_revision.hpp"

#include "document_text.hpp"
#include "record_identity.hpp"
#include "record_image.hpp"
#include "store_parallel.hpp"

#include <atomic>
#include <cassert>
#include <numeric>
#include <unordered_map>

namespace quarn_library::store::internal {

std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

Revision plan_revision(const LibraryData& live, const Saved& saved) {
    assert(saved.imaged);
    const auto& now = live.tracks;
    const auto& was = saved.images;
    Revision r;
    r.from.assign(now.size(), -1);
    r.fresh.resize(now.size());
    std::vector<bool> used(was.size(), false);
    std::unordered_map<std::string_view, std::size_t> first; // built once a track moved
    for (std::size_t i = 0; i < now.size(); ++i) {
        std::ptrdiff_t j = -1;
        if (i < was.size() && internal::image_id(was[i]) == now[i].id) {
            j = static_cast<std::ptrdiff_t>(i);
        } else {
            if (first.empty() && !was.empty()) {
                first.reserve(was.size());
                for (std::size_t k = 0; k < was.size(); ++k)
                    first.emplace(internal::image_id(was[k]), k); // the first record of an id
            }
            if (auto it = first.find(now[i].id); it != first.end())
                j = static_cast<std::ptrdiff_t>(it->second);
        }
        const auto k = static_cast<std::size_t>(j);
        if (j >= 0 && !used[k] && internal::has_image(now[i], was[k])) {
            r.from[i] = j;
            used[k] = true;
            if (k < i) r.in_place = false;
        } else {
            r.fresh[i] = internal::track_text(now[i]);
        }
    }
    return r;
}

Revision plan_one_track(const LibraryData& live, const TrackBefore& one) {
    const std::size_t n = live.tracks.size();
    const std::size_t k = one.index;
    Revision r;
    r.from.resize(n);
    std::iota(r.from.begin(), r.from.end(), std::ptrdiff_t{0});
    r.fresh.resize(n);
    if (!internal::has_image(live.tracks[k], one.image)) {
        r.from[k] = -1;
        r.fresh[k] = internal::track_text(live.tracks[k]);
    }
    return r;
}

namespace {

std::string_view revision_track_text(const Revision& r, const Saved& saved, std::size_t i) {
    return r.from[i] >= 0 ? saved.text_of(static_cast<std::size_t>(r.from[i])) : r.fresh[i];
}

} // namespace

std::vector<std::string_view> revision_pieces(const LibraryData& live, const Revision& r,
                                              Saved& saved) {
    std::vector<std::size_t> at;
    internal::document_skeleton_into(saved.text, live, at);
    const std::string_view skeleton = saved.text;
    std::vector<std::string_view> pieces;
    pieces.reserve(2 * at.size() + 1);
    std::size_t from = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        pieces.push_back(skeleton.substr(from, at[i] - from));
        pieces.push_back(revision_track_text(r, saved, i));
        from = at[i];
    }
    pieces.push_back(skeleton.substr(from));
    return pieces;
}

void commit_revision(Revision& r, const LibraryData& live, Saved& saved) {
    if (r.in_place) {
        const std::size_t n = live.tracks.size();
        auto resize = [&saved](std::size_t size) {
            if (saved.imaged) saved.images.resize(size);
            saved.views.resize(size);
            saved.own.resize(size);
            saved.stamps.resize(size);
        };
        if (n > saved.views.size()) resize(n);
        // Slot i is only written once every source below it was taken, and no later track
        // takes its source from a slot at or below i.
        for (std::size_t i = 0; i < n; ++i) {
            if (r.from[i] >= 0) {
                const auto j = static_cast<std::size_t>(r.from[i]);
                if (j == i) continue;
                if (saved.imaged) saved.images[i] = std::move(saved.images[j]);
                saved.views[i] = saved.views[j];
                saved.own[i] = std::move(saved.own[j]);
                saved.stamps[i] = saved.stamps[j];
            } else {
                if (saved.imaged) saved.images[i] = internal::image_of(live.tracks[i]);
                saved.views[i] = std::string_view();
                saved.own[i] = std::move(r.fresh[i]);
                saved.stamps[i] = next_stamp();
            }
        }
        resize(n);
    } else {
        assert(saved.imaged); // only a change of the whole document moves tracks
        std::vector<std::string> images;
        std::vector<std::string_view> views;
        std::vector<std::string> own;
        std::vector<std::uint64_t> stamps;
        images.reserve(live.tracks.size());
        views.reserve(live.tracks.size());
        own.reserve(live.tracks.size());
        stamps.reserve(live.tracks.size());
        for (std::size_t i = 0; i < live.tracks.size(); ++i) {
            if (r.from[i] >= 0) {
                const auto j = static_cast<std::size_t>(r.from[i]);
                images.push_back(std::move(saved.images[j]));
                views.push_back(saved.views[j]);
                own.push_back(std::move(saved.own[j]));
                stamps.push_back(saved.stamps[j]);
            } else {
                images.push_back(internal::image_of(live.tracks[i]));
                views.emplace_back();
                own.push_back(std::move(r.fresh[i]));
                stamps.push_back(next_stamp());
            }
        }
        saved.images = std::move(images);
        saved.views = std::move(views);
        saved.own = std::move(own);
        saved.stamps = std::move(stamps);
    }
    saved.version = live.version;
    if (!internal::identical(saved.folders, live.folders)) saved.folders = live.folders;
    if (!internal::identical(saved.prompts, live.prompts)) saved.prompts = live.prompts;
}

namespace {

// The track put back as its image shows it, where it differs.
void put_back(TrackRecord& track, std::string_view image) {
    if (!internal::has_image(track, image)) track = internal::from_image(image);
}

} // namespace

void restore_track(LibraryData& live, const TrackBefore& one) {
    put_back(live.tracks[one.index], one.image);
}

void restore_from(LibraryData& live, const Saved& saved) {
    assert(saved.imaged);
    live.version = saved.version;
    if (!internal::identical(live.folders, saved.folders)) live.folders = saved.folders;
    if (!internal::identical(live.prompts, saved.prompts)) live.prompts = saved.prompts;
    const auto& images = saved.images;
    if (live.tracks.size() != images.size()) {
        live.tracks.clear();
        live.tracks.reserve(images.size());
        for (const auto& image : images)
            live.tracks.push_back(internal::from_image(image));
        return;
    }
    for (std::size_t i = 0; i < live.tracks.size(); ++i)
        put_back(live.tracks[i], images[i]);
}

void prepare_saved(const LibraryData& doc, const std::vector<std::string_view>& slices,
                   std::size_t parts, Saved& saved) {
    const std::size_t n = doc.tracks.size();
    saved.views.assign(n, std::string_view());
    saved.own.assign(n, std::string());
    saved.version = doc.version;
    saved.folders = doc.folders;
    saved.prompts = doc.prompts;
    const bool have = slices.size() == n;
    run_ranges(n, parts, [&doc, &slices, &saved, have](std::size_t from, std::size_t to) {
        std::string text;
        for (std::size_t i = from; i < to; ++i) {
            text.clear();
            internal::append_track_text(text, doc.tracks[i]);
            if (have && text == slices[i])
                saved.views[i] = slices[i];
            else
                saved.own[i] = text;
        }
    });
}

void make_images(const LibraryData& live, Saved& saved) {
    if (saved.imaged) return;
    const std::size_t n = live.tracks.size();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i)
        bytes += saved.text_of(i).size();
    std::vector<std::string> images(n);
    run_ranges(n, part_count(bytes), [&live, &images](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            images[i] = internal::image_of(live.tracks[i]);
    });
    saved.images = std::move(images);
    saved.imaged = true;
}

} // namespace quarn_library::store::internal
