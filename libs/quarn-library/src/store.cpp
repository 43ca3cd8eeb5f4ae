#include "quarn_library/store.hpp"
#include "quarn_contract/random.hpp"

#include "record_image.hpp"
#include "store_document.hpp"
#include "store_parallel.hpp"
#include "store_revision.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/names.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

namespace quarn_library::store {

double system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0.0 : static_cast<double>(ms);
}

std::vector<unsigned char> system_random(std::size_t n) {
    std::vector<unsigned char> out(n);
    quarn_contract::random::fill(out);
    return out;
}

LibraryError unknown(std::string_view id) {
    return LibraryError::msg("unknown track " + std::string(id));
}

Result<const TrackRecord*> must_get(std::span<const TrackRecord> tracks, std::string_view id) {
    for (const auto& t : tracks)
        if (t.id == id) return &t;
    return std::unexpected(unknown(id));
}

Result<TrackRecord*> must_get(std::span<TrackRecord> tracks, std::string_view id) {
    for (auto& t : tracks)
        if (t.id == id) return &t;
    return std::unexpected(unknown(id));
}

std::vector<TrackRecord> newest_first(std::span<const TrackRecord> tracks) {
    std::vector<TrackRecord> out(tracks.begin(), tracks.end());
    std::stable_sort(out.begin(), out.end(), [](const TrackRecord& a, const TrackRecord& b) {
        return a.created_at.value() > b.created_at.value();
    });
    return out;
}

LibraryStore::LibraryStore(StoreDeps deps) : deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = system_now;
    if (!deps_.random) deps_.random = system_random;
    if (!deps_.log) deps_.log = std::make_shared<log::NoLog>();
    document_ = std::make_unique<Document>(internal::spec_of(deps_),
                                           internal::LibraryCodec{deps_.max_bytes});
}

LibraryStore::~LibraryStore() = default;

std::string LibraryStore::mint_id() const {
    const auto bytes = deps_.random(16);
    return identity::make_ulid(deps_.clock(), bytes);
}

Task<Unit> LibraryStore::read_erased(std::function<void(const LibraryData&)> fn) {
    auto answer = [&fn](const internal::Held& held) {
        fn(held.data);
        return Unit{};
    };
    co_return co_await document_->view(answer);
}

Task<Unit> LibraryStore::read_stamped_erased(
    std::function<void(const LibraryData&, std::span<const std::uint64_t>)> fn) {
    auto answer = [&fn](const internal::Held& held) {
        // Outside a change the document and the saved copy agree record for record.
        std::span<const std::uint64_t> stamps;
        if (held.saved->stamps.size() == held.data.tracks.size()) stamps = held.saved->stamps;
        fn(held.data, stamps);
        return Unit{};
    };
    co_return co_await document_->view(answer);
}

Task<Unit> LibraryStore::mutate_erased(std::function<Result<bool>(LibraryData&)> change) {
    internal::Revision revision;
    quarn_storage::document::InPlace<internal::Held, LibraryError> edit;
    // The change runs on the document itself, so the images it is measured against (and put
    // back from) must be made before it.
    edit.prepare = [](internal::Held& held) { internal::make_images(held.data, *held.saved); };
    edit.apply = [&change](internal::Held& held) { return change(held.data); };
    edit.text = [&revision](internal::Held& held) {
        revision = internal::plan_revision(held.data, *held.saved);
        return internal::revision_pieces(held.data, revision, *held.saved);
    };
    edit.keep = [&revision](internal::Held& held) {
        internal::commit_revision(revision, held.data, *held.saved);
    };
    edit.put_back = [](internal::Held& held) { internal::restore_from(held.data, *held.saved); };
    auto done = co_await document_->edit(std::move(edit));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Unit{};
}

Task<Unit> LibraryStore::mutate_track_erased(std::string_view id,
                                             std::function<bool(TrackRecord&)> change) {
    // What the track was, for the comparison and the put-back: the saved copy may have no
    // images yet.
    std::optional<TrackBefore> one;
    internal::Revision revision;
    quarn_storage::document::InPlace<internal::Held, LibraryError> edit;
    edit.apply = [&](internal::Held& held) -> Result<bool> {
        auto track = must_get(std::span<TrackRecord>(held.data.tracks), id);
        if (!track) return std::unexpected(std::move(track.error()));
        one.emplace(TrackBefore{static_cast<std::size_t>(*track - held.data.tracks.data()),
                                internal::image_of(**track)});
        return change(**track);
    };
    edit.text = [&](internal::Held& held) {
        revision = internal::plan_one_track(held.data, *one);
        return internal::revision_pieces(held.data, revision, *held.saved);
    };
    edit.keep = [&](internal::Held& held) {
        internal::commit_revision(revision, held.data, *held.saved);
    };
    edit.put_back = [&one](internal::Held& held) {
        if (one) internal::restore_track(held.data, *one);
    };
    auto done = co_await document_->edit(std::move(edit));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Unit{};
}

Task<std::optional<TrackRecord>> LibraryStore::get(std::string id) {
    auto find = [&id](const LibraryData& doc) -> std::optional<TrackRecord> {
        for (const auto& t : doc.tracks)
            if (t.id == id) return t;
        return std::nullopt;
    };
    co_return co_await read<std::optional<TrackRecord>>(find);
}

Task<bool> LibraryStore::read_from_file() {
    auto from_file = [](const internal::Held& held) { return held.from_file; };
    co_return co_await document_->view(from_file);
}

Task<std::vector<TrackRecord>> LibraryStore::list() {
    auto all = [](const LibraryData& doc) { return newest_first(doc.tracks); };
    co_return co_await read<std::vector<TrackRecord>>(all);
}

Task<std::vector<folders::FolderRecord>> LibraryStore::list_folders() {
    auto all = [](const LibraryData& doc) { return folders::sort_folders(doc.folders); };
    co_return co_await read<std::vector<folders::FolderRecord>>(all);
}

Task<std::vector<std::string>> LibraryStore::trashed_ids() {
    auto trashed = [](const LibraryData& doc) {
        std::vector<std::string> ids;
        for (const auto& t : doc.tracks)
            if (t.trashed()) ids.push_back(t.id);
        std::stable_sort(ids.begin(), ids.end());
        return ids;
    };
    co_return co_await read<std::vector<std::string>>(trashed);
}

Task<std::vector<std::string>> LibraryStore::ids() {
    auto all = [](const LibraryData& doc) {
        std::vector<std::string> ids;
        ids.reserve(doc.tracks.size());
        for (const auto& t : doc.tracks)
            ids.push_back(t.id);
        return ids;
    };
    co_return co_await read<std::vector<std::string>>(all);
}

Task<Unit> LibraryStore::check_lineage(lineage::TrackLineage lineage) {
    auto check = [&lineage](const LibraryData& doc) -> Result<Unit> {
        if (auto ok = lineage::validate(doc.tracks, lineage); !ok)
            return std::unexpected(std::move(ok.error()));
        return Unit{};
    };
    auto r = co_await read<Result<Unit>>(check);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
}

Task<TrackRecord> LibraryStore::add(NewTrack track) {
    auto change = [this, &track](LibraryData& doc) -> Result<Change<TrackRecord>> {
        if (track.lineage) {
            if (auto ok = lineage::validate(doc.tracks, *track.lineage); !ok)
                return std::unexpected(std::move(ok.error()));
        }
        const Finite t = track.created_at ? *track.created_at : Finite::or_zero(now());
        TrackRecord r;
        r.id = track.id ? *track.id : mint_id();
        r.created_at = t;
        r.updated_at = t;
        // Every take's title, given or made from its prompt, is taken by the one rule of names.
        r.name = track.name ? quarn_contract::names::capped(*track.name) : std::string();
        if (r.name.empty())
            r.name = quarn_contract::names::capped(
                identity::derive_track_name(track.prompt, track.seed));
        r.prompt = track.prompt;
        r.lyrics = track.lyrics;
        r.requested_duration_sec = track.requested_duration_sec;
        r.duration_sec = track.duration_sec;
        r.audio = track.audio;
        r.file_path = track.file_path;
        r.format = track.format;
        r.preset = track.preset;
        r.engine_plugin_id = track.engine_plugin_id;
        r.engine_plugin_version = track.engine_plugin_version;
        r.generation_job_id = track.generation_job_id;
        r.seed = track.seed;
        r.config = track.config;
        r.rating = Finite(0.0);
        r.tags = track.tags ? *track.tags : std::vector<std::string>{};
        r.lineage = track.lineage;
        r.extra = track.extra;
        doc.tracks.push_back(r);
        return Change<TrackRecord>{std::move(r), true};
    };
    co_return co_await mutate<TrackRecord>(change);
}

} // namespace quarn_library::store
