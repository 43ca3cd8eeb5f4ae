#include "quarn_library/store.hpp"
#include "quarn_contract/random.hpp"

#include "blocking_io.hpp"
#include "record_image.hpp"
#include "store_io.hpp"
#include "store_parallel.hpp"
#include "store_parse.hpp"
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

LibraryStore::LibraryStore(StoreDeps deps)
    : deps_(std::move(deps)), saved_(std::make_unique<Saved>()) {
    if (!deps_.clock) deps_.clock = system_now;
    if (!deps_.random) deps_.random = system_random;
    if (!deps_.log) deps_.log = std::make_shared<log::NoLog>();
}

LibraryStore::~LibraryStore() = default;

std::string LibraryStore::mint_id() const {
    const auto bytes = deps_.random(16);
    return identity::make_ulid(deps_.clock(), bytes);
}

Task<LibraryData*> LibraryStore::load() {
    if (cache_) co_return &*cache_;
    auto text = co_await deps_.io->read();
    if (!text) {
        if (text.error().code == std::errc::no_such_file_or_directory) {
            cache_.emplace();
            co_return &*cache_;
        }
        co_return std::unexpected(LibraryError(std::move(text.error())));
    }
    // The saved copy and the tracks' texts are made with the document, so that the first change
    // costs no more than any other. The text is kept as the saved texts' source.
    auto next = std::make_unique<Saved>();
    next->source = std::move(*text);
    auto parse = [&next] {
        const std::size_t parts = internal::part_count(next->source.size());
        internal::Read read = internal::read_document(next->source, parts);
        if (read.parsed) {
            if (const auto* doc = std::get_if<LibraryData>(&*read.parsed))
                internal::prepare_saved(*doc, read.slices, parts, *next);
        }
        return std::move(read.parsed);
    };
    auto parsed = co_await quarn_async::run_blocking(std::move(parse));
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (auto* doc = std::get_if<LibraryData>(&*parsed)) {
        next->stamps.resize(doc->tracks.size());
        for (auto& stamp : next->stamps)
            stamp = internal::next_stamp();
        cache_.emplace(std::move(*doc));
        read_from_file_ = true;
        if (std::all_of(next->views.begin(), next->views.end(),
                        [](std::string_view v) { return v.empty(); })) {
            next->source.clear();
            next->source.shrink_to_fit();
        }
        saved_ = std::move(next);
        co_return &*cache_;
    }
    // Not a library document at all: set it aside and start empty. When it cannot be set aside
    // it must not be saved over: the library stays empty and read-only until it is repaired.
    auto moved = co_await deps_.io->quarantine();
    if (!moved && moved.error().code != std::errc::no_such_file_or_directory) {
        read_only_ = true;
        deps_.log->event(
            log::LogLevel::Error, log::kStoreTarget, "library document could not be set aside",
            {{"error", json::Json(boost::json::string_view(moved.error().display()))}});
    }
    cache_.emplace();
    co_return &*cache_;
}

Task<Unit> LibraryStore::read_erased(std::function<void(const LibraryData&)> fn) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    fn(**doc);
    co_return Unit{};
}

Task<Unit> LibraryStore::read_stamped_erased(
    std::function<void(const LibraryData&, std::span<const std::uint64_t>)> fn) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // Outside a change the document and the saved copy agree record for record.
    std::span<const std::uint64_t> stamps;
    if (saved_->stamps.size() == (*doc)->tracks.size()) stamps = saved_->stamps;
    fn(**doc, stamps);
    co_return Unit{};
}

Task<Unit> LibraryStore::mutate_erased(std::function<Result<bool>(LibraryData&)> change) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    LibraryData& live = **doc;
    // The change runs on the document itself, so the images it is measured against must be made
    // before it.
    if (!saved_->imaged) {
        auto make = [&live, this] {
            internal::make_images(live, *saved_);
            return true;
        };
        (void)co_await quarn_async::run_blocking(std::move(make));
    }
    Result<bool> changed = false;
    try {
        changed = change(live);
    } catch (...) {
        internal::restore_from(live, *saved_);
        throw;
    }
    co_return co_await finish_change(live, std::move(changed), nullptr);
}

Task<Unit> LibraryStore::mutate_track_erased(std::string_view id,
                                             std::function<bool(TrackRecord&)> change) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    LibraryData& live = **doc;
    auto track = must_get(std::span<TrackRecord>(live.tracks), id);
    if (!track) co_return std::unexpected(std::move(track.error()));
    // What the track was, for the comparison and the put-back: the saved copy may have no
    // images yet.
    const TrackBefore one{static_cast<std::size_t>(*track - live.tracks.data()),
                          internal::image_of(**track)};
    bool changed = false;
    try {
        changed = change(**track);
    } catch (...) {
        internal::restore_track(live, one);
        throw;
    }
    co_return co_await finish_change(live, changed, &one);
}

Task<Unit> LibraryStore::finish_change(LibraryData& live, Result<bool> changed,
                                       const TrackBefore* one) {
    auto restore = [&live, one, this] {
        if (one)
            internal::restore_track(live, *one);
        else
            internal::restore_from(live, *saved_);
    };
    if (!changed || !*changed || read_only_) {
        restore();
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        if (!*changed) co_return Unit{};
        co_return error::fail(kReadOnlyNotSetAside);
    }
    // The library's own file is written straight from the pieces of the text; any other
    // document gets the text whole.
    auto* file = dynamic_cast<internal::FileDocument*>(deps_.io.get());
    internal::Revision revision;
    std::vector<std::string_view> pieces;
    auto serialize = [&live, &revision, &pieces, file, one, this] {
        revision =
            one ? internal::plan_one_track(live, *one) : internal::plan_revision(live, *saved_);
        if (file)
            internal::revision_pieces(live, revision, *saved_, pieces);
        else
            internal::revision_text(live, revision, *saved_);
        return true;
    };
    try {
        (void)co_await quarn_async::run_blocking(std::move(serialize));
    } catch (...) {
        restore();
        throw;
    }
    std::expected<void, IoError> written;
    if (file)
        written = co_await file->write_pieces(pieces);
    else
        written = co_await deps_.io->write(saved_->text);
    if (!written) {
        restore();
        co_return std::unexpected(LibraryError(std::move(written.error())));
    }
    internal::commit_revision(revision, live, *saved_);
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
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    co_return read_from_file_;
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
