// Saving generated takes: the new track with its audio, output level and record, then its
// provenance, and extra outputs of a take beside its audio.
#include "quarn_library/service.hpp"

#include "blocking_io.hpp"
#include "track_writes.hpp"

#include "quarn_library/deletion.hpp"
#include "quarn_library/lineage_name.hpp"
#include "quarn_library/provenance.hpp"
#include "quarn_library/take_request.hpp"

#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace quarn_library::service {

namespace {

inline constexpr std::string_view kPreviewFile = "preview.wav";

// The tracks root (with its parents) and the new track's own folder, which must not exist yet:
// a failed save removes it again, so it must be ours alone.
std::expected<Unit, IoError> make_track_folder(const fs::path& root, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(IoError{ec, {}});
    if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(IoError::from_errno(errno));
    return Unit{};
}

// A file of a new track (its request, its audio), whose folder has no record yet: a start after
// a kill finds the folder among those without a record.
std::expected<Unit, IoError> write_new_file(const fs::path& target,
                                            std::span<const std::byte> bytes) {
    quarn_storage::atomic::AtomicOptions options;
    options.tmp_name = quarn_storage::atomic::TmpName::Unique;
    options.remove_tmp_on_error = true;
    auto r = quarn_storage::atomic::blocking::write_atomic_blocking(target, bytes, options);
    if (!r) return std::unexpected(IoError{r.error(), {}});
    return Unit{};
}

// The audio of a new track from a file that already holds it: synced where it lies, moved to
// `target` (never over a file) and the folder synced holding it. False when it could not be
// moved (another file system, or the file is gone), which leaves the folder as it was.
std::expected<bool, IoError> move_new_file(const fs::path& holding, const fs::path& target) {
    if (auto synced = quarn_storage::atomic::sync_file(holding); !synced) return false;
    if (quarn_storage::atomic::rename_no_replace(holding, target)) return false;
    if (auto synced = quarn_storage::atomic::sync_folder(target.parent_path()); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    return true;
}

// The follow-up of a take's analysis: the summary into its record. Failures are dropped; the
// record keeps its previous content.
boost::asio::awaitable<void> save_summary(std::shared_ptr<const paths::TrackStorage> storage,
                                          TrackRecord record, AudioAnalysis analysis) {
    std::optional<std::string> digest; // taken from the analysis file
    (void)co_await provenance::add_generation_analysis(
        *storage, record, analysis, std::move(digest), provenance::SummaryMode::Save);
}

// The record of a generated take whose audio is at `audio`.
store::NewTrack generated_track_record(const GeneratedTrackRequest& request, const WavFacts& facts,
                                       const EngineIdentity& engine, const std::string& id,
                                       const std::optional<std::string>& parent_name,
                                       const fs::path& audio, json::JsonMap level) {
    store::NewTrack track;
    track.id = id;
    track.name = parent_name;
    track.prompt = request.prompt;
    if (request.lyrics && !request.lyrics->empty()) track.lyrics = request.lyrics;
    track.requested_duration_sec = request.requested_duration_sec;
    track.duration_sec = facts.duration_sec.value();
    track.audio = json::from_serialize(facts);
    track.file_path = paths::path_text(audio);
    track.format = "wav";
    track.preset = request.preset;
    if (engine.plugin_id) {
        track.engine_plugin_id = engine.plugin_id;
        if (engine.plugin_version && !engine.plugin_version->empty())
            track.engine_plugin_version = engine.plugin_version;
    }
    if (engine.job_id && !engine.job_id->empty()) track.generation_job_id = engine.job_id;
    if (request.seed) track.seed = static_cast<double>(*request.seed);
    if (request.config && request.config->is_object() && !request.config->get_object().empty())
        track.config = json::canonical(*request.config);
    track.lineage = request.lineage;
    track.extra = std::move(level);
    return track;
}

// What the take's record will hold of its request, as the text of its request file.
std::string request_text(const GeneratedTrackRequest& request, const WavFacts& facts,
                         const EngineIdentity& engine, const std::string& id,
                         const std::optional<std::string>& parent_name, const fs::path& audio) {
    return take_request::to_text(take_request::of(
        generated_track_record(request, facts, engine, id, parent_name, audio, {})));
}

// The facts of a generated take's audio, once its record is stored.
void log_generated_media(log::LogSink& log, const std::string& id,
                         const GeneratedTrackRequest& request, const WavFacts& facts) {
    log.event(log::LogLevel::Info, log::kServiceTarget, "generated media validated",
              {{"trackId", json::text(id)},
               {"requestedDurationSec", quarn_json::json_number(request.requested_duration_sec)},
               {"containerDurationSec", quarn_json::json_number(facts.duration_sec.value())},
               {"frames", json::Json(facts.frames)},
               {"sampleRateHz", json::Json(static_cast<std::uint64_t>(facts.sample_rate_hz))},
               {"channels", json::Json(static_cast<std::uint64_t>(facts.channels))},
               {"bitsPerSample", json::Json(static_cast<std::uint64_t>(facts.bits_per_sample))},
               {"codec",
                json::text(facts.codec == quarn_contract::media::WavCodec::IeeeFloat ? "ieee-float"
                                                                                     : "pcm")},
               {"containerBytes", json::Json(facts.container_bytes)}});
}

} // namespace

boost::asio::awaitable<void> Library::remove_folder_quietly(fs::path folder, std::string id) {
    auto work = [&folder]() -> std::expected<Unit, IoError> {
        if (auto removed = quarn_storage::tree::remove_tree(folder); !removed)
            return std::unexpected(IoError{removed.error(), {}});
        return Unit{};
    };
    auto removed = co_await detail::off_thread(std::move(work));
    if (!removed) {
        // Left for the next start, which adopts a track folder that has no record.
        log_->event(log::LogLevel::Warn, log::kServiceTarget, "generated track cleanup deferred",
                    {{"trackId", json::text(id)},
                     {"code", json::text(deletion::io_code(removed.error()))}});
    }
}

Task<TrackRecord> Library::add_generated_track(GeneratedTrackRequest request,
                                               std::vector<std::byte> wav, WavFacts facts,
                                               EngineIdentity engine,
                                               std::optional<fs::path> holding) {
    auto s = co_await store();
    // A derivative the store would refuse is refused before anything is written.
    std::optional<std::string> parent_name;
    if (request.lineage) {
        auto checked = co_await s->check_lineage(*request.lineage);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    if (request.lineage) {
        auto parent = co_await s->get(request.lineage->parent_id);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        if (*parent)
            parent_name =
                lineage_name::derived_track_name((*parent)->name, request.lineage->operation);
    }
    const std::string id = s->mint_id();
    const fs::path folder = root_ / id;
    auto make = [this, &folder] { return make_track_folder(root_, folder); };
    auto made = co_await detail::off_thread(std::move(make));
    if (!made) co_return std::unexpected(LibraryError(std::move(made.error())));
    quarn_storage::crash_point::reach("save.folder-made");

    // From here on a failure removes the folder again, so no orphan is left behind.
    const fs::path audio = folder / paths::kAudioFile;
    const fs::path asked = folder / take_request::kFileName;
    std::string asked_text = request_text(request, facts, engine, id, parent_name, audio);
    auto write_request = [&asked, &asked_text] {
        return write_new_file(asked,
                              std::as_bytes(std::span(asked_text.data(), asked_text.size())));
    };
    auto requested = co_await detail::off_thread(std::move(write_request));
    if (!requested) {
        co_await remove_folder_quietly(folder, id);
        co_return std::unexpected(LibraryError(std::move(requested.error())));
    }
    quarn_storage::crash_point::reach("save.request-written");
    auto write = [&audio, &wav, &holding]() -> std::expected<Unit, IoError> {
        if (holding) {
            auto moved = move_new_file(*holding, audio);
            if (!moved) return std::unexpected(std::move(moved.error()));
            if (*moved) return Unit{};
        }
        return write_new_file(audio, wav);
    };
    auto written = co_await detail::off_thread(std::move(write));
    if (!written) {
        co_await remove_folder_quietly(folder, id);
        co_return std::unexpected(LibraryError(std::move(written.error())));
    }
    quarn_storage::crash_point::reach("save.audio-written");

    auto measure = [this, &wav]() -> output_level::Measured {
        if (!level_meter_) return output_level::MeasureError{"meter_unavailable"};
        try {
            auto level = level_meter_(wav);
            if (!level) return output_level::MeasureError{level.error()};
            return *level;
        } catch (...) {
            return output_level::MeasurePanicked{};
        }
    };
    output_level::Measured measured = output_level::MeasurePanicked{};
    try {
        measured = co_await quarn_async::run_blocking(std::move(measure));
    } catch (...) {
        measured = output_level::MeasurePanicked{};
    }
    json::JsonMap level = output_level::ingest_level_fields(measured, *log_);

    auto added = co_await s->add(
        generated_track_record(request, facts, engine, id, parent_name, audio, std::move(level)));
    if (!added) {
        co_await remove_folder_quietly(folder, id);
        co_return std::unexpected(std::move(added.error()));
    }
    quarn_storage::crash_point::reach("save.recorded");
    // The record holds the request now. A removal that fails or is cut short is finished at the
    // next start; a file left meanwhile is never read again, a record names its folder.
    auto forget = [this, &id]() -> std::expected<Unit, IoError> {
        if (auto gone = take_request::forget(root_, id); !gone)
            log_->event(
                log::LogLevel::Warn, log::kServiceTarget, "take request not removed",
                {{"trackId", json::text(id)}, {"error", json::text(gone.error().message())}});
        return Unit{};
    };
    (void)co_await detail::off_thread(std::move(forget));

    log_generated_media(*log_, id, request, facts);

    analysis_->schedule(*added, nullptr);
    host_->track_added(id);
    co_return std::move(*added);
}

Task<std::optional<std::string>> Library::take_of_job(std::string job_id) {
    auto s = co_await store();
    auto find = [&job_id](const store::LibraryData& doc) -> std::optional<std::string> {
        for (const auto& t : doc.tracks)
            if (t.generation_job_id == job_id) return t.id;
        return std::nullopt;
    };
    co_return co_await s->read<std::optional<std::string>>(find);
}

void Library::schedule_summary(Authorized authorized) {
    auto storage = std::make_shared<const paths::TrackStorage>(authorized.storage);
    TrackAnalysis::FollowUp follow_up = [storage](TrackRecord record, AudioAnalysis analysis) {
        return save_summary(storage, std::move(record), std::move(analysis));
    };
    analysis_->schedule(std::move(authorized.record), std::move(follow_up));
}

Task<Unit> Library::save_track_generation(std::string id,
                                          provenance::GenerationEvidenceInput evidence) {
    auto record = co_await known(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto checked = co_await authorized_storage(std::move(*record));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto written =
        co_await provenance::write_generation_record(checked->storage, checked->record, evidence);
    if (!written) co_return std::unexpected(std::move(written.error()));
    schedule_summary(std::move(*checked));
    co_return Unit{};
}

Task<Unit> Library::save_track_sibling_output(std::string id, std::vector<std::byte> bytes) {
    auto s = co_await store();
    auto record = co_await s->get(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return Unit{};
    // Only into the track's own folder, proven like its audio.
    auto checked = co_await authorized_storage(std::move(**record));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto write = [folder = checked->storage.folder(), &bytes]() -> std::expected<Unit, IoError> {
        auto r = detail::write_track_file(folder, kPreviewFile, bytes);
        if (!r) return std::unexpected(std::move(r.error()));
        return Unit{};
    };
    auto written = co_await detail::off_thread(std::move(write));
    if (!written) co_return std::unexpected(LibraryError(std::move(written.error())));
    co_return Unit{};
}

} // namespace quarn_library::service
