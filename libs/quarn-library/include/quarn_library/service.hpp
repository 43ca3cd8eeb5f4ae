#pragma once
// The library facade: the one object through which the Core's channels, gesture plans and host
// seams reach the user's tracks. One per Core, shared for the Core's lifetime.
//
// The first operation that needs the library document runs the start-up recovery once (staged
// deletions finished or rolled back, then loose WAV files and record-less track folders adopted);
// every operation waits for it. The facade reaches work of other subsystems only through small
// interfaces: `LibraryHost` (the Core host), `TrackAnalysis` (the waveform analysis supervisor),
// `ExternalAnalysisCleanup` and `TrackFilter` (the library organisation's take filter).
//
// The organisation of the library lives here too: folders and the prompt history (in the
// library document, organizer.cpp), tags, likes, the take filter and the lineage view
// (curation_store.cpp), and the stores the facade owns beside the document: "playlists.json"
// with its M3U export, "workspaces.json" and the persona folders.
#include "quarn_library/curation.hpp"
#include "quarn_library/curation_api.hpp"
#include "quarn_library/deletion.hpp"
#include "quarn_library/error.hpp"
#include "quarn_library/import.hpp"
#include "quarn_library/import_audio/prepare.hpp"
#include "quarn_library/json.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/log.hpp"
#include "quarn_library/output_level.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_library/personas_api.hpp"
#include "quarn_library/playlists/m3u.hpp"
#include "quarn_library/playlists/store.hpp"
#include "quarn_library/store.hpp"
#include "quarn_library/trash.hpp"
#include "quarn_library/views.hpp"
#include "quarn_library/workspaces/store.hpp"

#include "quarn_analysis/schema.hpp"
#include "quarn_async/once_cell.hpp"
#include "quarn_contract/library.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/processors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quarn_library::external_analysis {
class ExternalAnalysisStore;
}

namespace quarn_library::sections::supervisor {
class TrackSections;
} // namespace quarn_library::sections::supervisor

// Declared only: the generation records reach most of the Core through this header, and a
// change to them should rebuild only the sources that read them.
namespace quarn_contract::generation_record {
struct TrackDetail;
}
namespace quarn_library::provenance {
struct GenerationEvidenceInput;
struct GenerationTimesView;
} // namespace quarn_library::provenance

namespace quarn_library::service {

namespace fs = std::filesystem;
using error::IoError;
using error::LibraryError;
using error::Result;
using error::Task;
using error::Unit;
using playlists::model::PlaylistRecord;
using playlists::model::PlaylistsDoc;
using quarn_contract::generation_record::TrackDetail;
using quarn_contract::library::LibraryFolder;
using quarn_contract::library::LibraryOrganizerSnapshot;
using quarn_contract::library::LibraryPrompt;
using quarn_contract::library::LibraryTrack;
using quarn_contract::media::AudioAnalysis;
using quarn_contract::media::WavFacts;
using quarn_contract::processors::DetectedTrackFacts;
using quarn_contract::processors::ProcessorJobView;
using quarn_contract::processors::ProcessorResultRecord;
using store::TrackRecord;
using workspaces::model::WorkspaceRecord;
using workspaces::model::WorkspacesDoc;
using workspaces::model::WorkspaceSpec;

// What the library needs of the Core host. Called from any task; must be safe for concurrent use.
class LibraryHost {
public:
    virtual ~LibraryHost() = default;
    // Moves a folder into the system trash (the Core has none and fails).
    virtual boost::asio::awaitable<std::expected<void, IoError>> trash(fs::path folder) = 0;
    // The facts of a complete WAV file in memory, or none (the media library's strict reader).
    virtual std::optional<WavFacts> parse_wav(std::span<const std::byte> bytes) = 0;
    // Stops the track's processor and stem work before its folder goes away.
    virtual boost::asio::awaitable<void> cancel_track_work(std::string id) = 0;
    // Told after a track was added; returns at once.
    virtual void track_added(std::string id) = 0;
    virtual std::optional<DetectedTrackFacts> detected_facts(std::string_view id) = 0;
    virtual std::map<std::string, DetectedTrackFacts> detected_facts_by_track() = 0;
    virtual std::vector<ProcessorResultRecord> processor_results(std::string_view id) = 0;
    virtual std::vector<ProcessorJobView> processor_jobs(std::string_view id) = 0;
    virtual boost::asio::awaitable<std::set<std::string>>
    tracks_with_stems(std::vector<std::string> ids) = 0;
};

// The waveform analysis supervisor, as the facade uses it.
class TrackAnalysis {
public:
    using Outcome = std::expected<AudioAnalysis, std::string>; // the failure as text
    using FollowUp = std::function<boost::asio::awaitable<void>(TrackRecord, AudioAnalysis)>;

    virtual ~TrackAnalysis() = default;
    // The cached analysis while it matches the audio, else a new or running job's result.
    virtual boost::asio::awaitable<Outcome> ensure(TrackRecord record) = 0;
    // Runs `ensure` as its own task; when it succeeds, runs the follow-up (when given) and waits
    // for it. The caller does not wait.
    virtual void schedule(TrackRecord record, FollowUp follow_up) = 0;
    // Holds the track off while it is deleted, cancels its running job and waits for it.
    virtual boost::asio::awaitable<void> cancel_jobs(std::string id) = 0;
    virtual void release(std::string_view id) = 0;
};

// The store of analyses handed in by sibling applications, as the deletion needs it.
class ExternalAnalysisCleanup {
public:
    virtual ~ExternalAnalysisCleanup() = default;
    // Removes the track's folder with its content; a missing folder is fine. The error is the
    // store's error code ("io" for a failed removal).
    virtual boost::asio::awaitable<std::expected<void, std::string>> forget(std::string id) = 0;
};

// The library organisation's take filter.
class TrackFilter {
public:
    virtual ~TrackFilter() = default;
    virtual Result<Unit> validate() const = 0;
    // Whether `matches` reads the stem set: looking for every take's stems costs a file lookup
    // per take, so a filter that does not ask is given an empty set.
    virtual bool needs_stems() const { return true; }
    virtual bool matches(const TrackRecord& track,
                         const std::map<std::string, DetectedTrackFacts>& facts,
                         const std::set<std::string>& with_stems) const = 0;
};

// What a processor or stem job receives for a track.
struct ProcessorInput {
    std::string track_id;
    fs::path audio_path; // the proven "audio.wav"
    std::string format;
    struct AudioFacts {
        double sample_rate_hz = 0;
        double duration_sec = 0;
    };
    std::optional<AudioFacts> audio; // when both are finite numbers in the record's "audio"
};

// What the host passes about a generated take.
struct GeneratedTrackRequest {
    std::optional<std::uint32_t> seed;
    std::optional<lineage::TrackLineage> lineage;
    std::string prompt;
    std::string preset;
    std::optional<std::string> lyrics;
    std::optional<json::Json> config; // the generation settings
    double requested_duration_sec = 0;
};

struct EngineIdentity {
    std::optional<std::string> plugin_id;
    std::optional<std::string> plugin_version;
    std::optional<std::string> job_id;
};

// A record that passed the storage check, with its proof.
struct Authorized {
    TrackRecord record; // filePath set to the proven audio path as text
    paths::TrackStorage storage;
};

struct LibraryParts {
    fs::path tracks_root;
    std::shared_ptr<store::LibraryStore> store;
    std::shared_ptr<LibraryHost> host;
    std::shared_ptr<TrackAnalysis> analysis;
    output_level::LevelMeter level_meter;
    std::shared_ptr<log::LogSink> log; // optional
    // The same meter fed a decode while it is written; without one, the decoded file is measured.
    output_level::LevelFeedStart level_feed;
};

// The tracks root: `QUARN_TRACKS_DIR` when set and not empty, else "tracks" in the data folder.
fs::path choose_tracks_root(const fs::path& data_dir, const char* tracks_dir_env);

// The audio digests the lineage view reuses while a file stays the same (audio_digests.cpp).
class AudioDigests;
class ListedRows;

inline constexpr std::string_view kDeleteFailed = "track could not be deleted safely";

class Library : public std::enable_shared_from_this<Library> {
    struct Private {};

public:
    Library(Private, LibraryParts parts);
    // Builds nothing on disk.
    static std::shared_ptr<Library> create(LibraryParts parts);
    // The store over "library.json" in the tracks root with the system clock and random source.
    static std::shared_ptr<Library> open(fs::path tracks_root, std::shared_ptr<LibraryHost> host,
                                         std::shared_ptr<TrackAnalysis> analysis,
                                         output_level::LevelMeter level_meter,
                                         std::shared_ptr<log::LogSink> log,
                                         output_level::LevelFeedStart level_feed = {});
    // Attaches what a deletion calls to drop the track's external analyses; the store of
    // external_analysis_library.hpp attaches itself this way too (and then as the store the
    // external-analysis operations read). A cleanup alone detaches any earlier store.
    void with_external_analysis(std::shared_ptr<ExternalAnalysisCleanup> store);
    void with_external_analysis_store(
        std::shared_ptr<const external_analysis::ExternalAnalysisStore> store,
        std::shared_ptr<ExternalAnalysisCleanup> cleanup);
    // The attached store of external analyses; null when none is attached.
    const std::shared_ptr<const external_analysis::ExternalAnalysisStore>&
    external_analysis_store() const noexcept {
        return external_store_;
    }
    // The section analysis supervisor; without one, section lookups answer
    // "track sections unavailable".
    void with_sections(std::shared_ptr<sections::supervisor::TrackSections> sections);

    const fs::path& tracks_root() const noexcept { return root_; }

    // The store, after the start-up recovery has run once (its failures are logged).
    boost::asio::awaitable<std::shared_ptr<store::LibraryStore>> store();
    // The record, or "unknown track <id>".
    Task<TrackRecord> known(std::string id);
    // The record with its filePath replaced by the proven audio path, or the storage refusal.
    Task<TrackRecord> authorized(TrackRecord record);
    Task<Authorized> authorized_storage(TrackRecord record);
    // The renderer row, with the host's detected facts when it has any.
    LibraryTrack row(const TrackRecord& record) const;

    // Listing, detail and audio lookup.
    Task<std::vector<LibraryTrack>> list_tracks();
    // The JSON text of list_tracks' rows, a compact array as quarn_json writes it, in the pieces
    // it is kept in: "[", each row's text with "," between them, "]". Each row's text is kept by
    // its record's stamp and the host's facts of it and made again only when either changes, so
    // a listing of records that did not change copies none of them: at 100,000 tracks the answer
    // is some 120 MB, which is never put together in memory.
    // A listing of records and facts that did not change since the last is the last one again.
    struct ListedText {
        std::vector<std::shared_ptr<const std::string>> rows; // the rows' texts, held
        std::vector<std::string_view> pieces;
        std::size_t size = 0; // of all the pieces
        std::string joined() const;
    };
    Task<std::shared_ptr<const ListedText>> list_tracks_text();
    // The times of every track's generation record that read_generation_record would read (the
    // track's storage proven, the record valid and its own), in the order of list_tracks, shown
    // to `visit` all at once on the blocking pool; the views hold only during the call. One pass,
    // the tracks shared among a few threads: a record that the last pass read and that has not
    // changed since is proven so by looking at its folder and its file (neither opened), any
    // other is read once. A track without such a record is left out.
    using GenerationVisit =
        std::function<void(std::span<const provenance::GenerationTimesView> takes)>;
    Task<Unit> generation_times(GenerationVisit visit);
    Task<TrackDetail> get_track_detail(std::string id, bool include_analysis);
    Task<fs::path> track_audio_file(std::string id);
    // The waveform analysis of a known track whose audio is inside the library; the analysis
    // failure's own text otherwise.
    Task<AudioAnalysis> get_track_analysis(std::string id);

    // Edits of one track (track_edits.cpp), each the record after the call. The name is taken by
    // the one rule of names (quarn_contract::names::capped: no hidden character, trimmed by the
    // renderer's white space, cut to the one cap); a blank name changes nothing. The rating is
    // written only when it differs.
    Task<TrackRecord> rename_track(std::string id, std::string name);
    Task<TrackRecord> rate_track(std::string id, std::int8_t rating);
    // The track's music analysis (src/sections/lookup.cpp): the record must be known and its
    // storage inside the tracks root; an analysis failure reads as its sentence alone.
    Task<quarn_analysis::schema::AnalysisV1> get_track_sections(std::string id);
    Task<std::optional<ProcessorInput>> get_processor_input(std::string id);

    // Saving generated takes. `holding`, when given, is a file that holds exactly `wav` on the
    // tracks root's file system (a render's temporary): it is synced and moved into the new
    // folder instead of being written again; where it cannot be moved, `wav` is written.
    Task<TrackRecord> add_generated_track(GeneratedTrackRequest request, std::vector<std::byte> wav,
                                          WavFacts facts, EngineIdentity engine,
                                          std::optional<fs::path> holding = {});
    Task<Unit> save_track_generation(std::string id, provenance::GenerationEvidenceInput evidence);
    // The id of the take saved for an engine job (its record's generationJobId), trashed or not;
    // none when no record names the job.
    Task<std::optional<std::string>> take_of_job(std::string job_id);
    Task<Unit> save_track_sibling_output(std::string id, std::vector<std::byte> bytes);

    // Importing a user's audio file (src/import_audio/store.cpp): the rights confirmation, the
    // file read whole (500 MiB at most), prepared on the blocking pool, then stored as a take.
    boost::asio::awaitable<
        std::expected<TrackRecord, ::quarn_library::import_audio::error::ImportError>>
    import_audio(fs::path source, ::quarn_library::import_audio::RightsConfirmation rights);
    // Writes the track folder ("original.<format>" when decoded, then "audio.wav"), measures the
    // level, adds the record with its "import" member and schedules the waveform analysis. No
    // folder is left behind when the record cannot be added.
    Task<TrackRecord> store_import(::quarn_library::import_audio::Prepared prepared,
                                   std::string name, fs::path source,
                                   ::quarn_library::import_audio::RightsAcknowledgement rights);

    // Deletion and the trash.
    Task<Unit> delete_track(std::string id);
    boost::asio::awaitable<void> forget_external_analyses(std::string id);
    Task<LibraryTrack> trash_track(std::string id);
    Task<LibraryTrack> restore_track(std::string id);
    Task<std::vector<LibraryTrack>> filter_tracks(const TrackFilter& filter);
    Task<trash::EmptyTrashConfirm> empty_trash_confirm();
    Task<trash::EmptyTrashOutcome> empty_trash(std::string token);

    // Folders (organizer.cpp). Listing and removal answer with renderer rows; removal with every
    // track and folder afterwards.
    Task<std::vector<LibraryFolder>> list_folders();
    Task<folders::FolderRecord> create_folder(std::string name);
    Task<folders::FolderRecord> rename_folder(std::string id, std::string name);
    Task<LibraryOrganizerSnapshot> remove_folder(std::string id);
    // "unknown track <id>", then assign_track_folder; written only when the folder changed.
    Task<TrackRecord> move_track_to_folder(std::string track_id,
                                           std::optional<std::string> folder_id);

    // The prompt history (organizer.cpp).
    Task<std::vector<LibraryPrompt>> list_prompts();
    // Told by the Core host for every prompt an engine driver used; a blank one is not kept.
    Task<std::optional<prompts::PromptRecord>> record_prompt_use(std::string text);
    Task<prompts::PromptRecord> star_prompt(std::string id, bool starred);
    Task<bool> remove_prompt(std::string id);
    Task<std::size_t> clear_prompts();

    // Curation (curation_store.cpp): each answers with the track's row.
    Task<LibraryTrack> add_tag(std::string id, std::string tag);
    Task<LibraryTrack> remove_tag(std::string id, std::string tag);
    Task<LibraryTrack> set_tags(std::string id, std::vector<std::string> tags);
    Task<LibraryTrack> set_like(std::string id, curation::LikeState like);
    Task<std::vector<curation_api::TagCount>> tag_counts();
    // Rows of the tracks the take filter matches, newest first; the filter's check error first.
    Task<std::vector<LibraryTrack>> filter(curation::TakeFilter filter);
    // The chain and derivatives as rows, and the audio's SHA-256 when it can be read.
    Task<curation_api::TrackLineageView> track_lineage(std::string id);
    // Hashed again only when the file's device, inode, size or modification time changed.
    boost::asio::awaitable<std::optional<std::string>> audio_sha256(std::string id);
    // Rows with the lineage request in the renderer's form, in the given order.
    std::vector<LibraryTrack> lineage_rows(std::span<const TrackRecord> tracks) const;

    // Playlists (playlists_api.cpp). Each operation lists the library's tracks first and drops
    // from every playlist the takes the library no longer holds; that pruning is saved with the
    // operation's own change and dropped when the operation fails.
    Task<std::vector<PlaylistRecord>> list_playlists();
    Task<PlaylistRecord> create_playlist(std::string name);
    Task<PlaylistRecord> rename_playlist(std::string id, std::string name);
    Task<PlaylistRecord> delete_playlist(std::string id);
    Task<PlaylistRecord> add_to_playlist(std::string id, std::string track_id);
    Task<PlaylistRecord> remove_from_playlist(std::string id, std::string track_id);
    Task<PlaylistRecord> reorder_playlist(std::string id, std::vector<std::string> track_ids);
    // One change of the playlists: `edit` (PlaylistsDoc&, now -> Result<Change<T>>) after the
    // pruning. (g++ 12: an edit that captures more than references must be named first.)
    template <class T, class F> Task<T> playlist_edit(F edit) {
        std::optional<T> out;
        auto erased =
            quarn_storage::document::erase_change<T, error::LibraryError, PlaylistsDoc&, double>(
                edit, out);
        auto done = co_await playlist_edit_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }
    // Looks the playlist up, runs `edit` on it (whether it changed), stamps updatedAt on a change.
    Task<PlaylistRecord> playlist_track_edit(std::string id,
                                             std::function<Result<bool>(PlaylistRecord&)> edit);
    // Writes the playlist as an extended M3U file in the "playlists" folder of the tracks root.
    Task<playlists::m3u::PlaylistExport> export_playlist_m3u(std::string id);

    using FolderIds = std::unordered_set<std::string>;
    // Workspaces (workspaces_api.cpp). Each operation lists the library's folders first and drops
    // from every view the folders that no longer exist, saved with the operation's own change.
    Task<std::vector<WorkspaceRecord>> list_workspaces();
    Task<WorkspaceRecord> create_workspace(std::string name, WorkspaceSpec spec);
    Task<WorkspaceRecord> rename_workspace(std::string id, std::string name);
    Task<WorkspaceRecord> update_workspace(std::string id, WorkspaceSpec spec);
    Task<WorkspaceRecord> delete_workspace(std::string id);
    // One change of the workspaces: `edit` (WorkspacesDoc&, folder ids, now ->
    // Result<Change<T>>) after the pruning.
    template <class T, class F> Task<T> workspace_edit(F edit) {
        std::optional<T> out;
        std::function<Result<bool>(WorkspacesDoc&, const FolderIds&, double)> erased =
            [&edit, &out](WorkspacesDoc& doc, const FolderIds& ids, double now) -> Result<bool> {
            auto r = edit(doc, ids, now);
            if (!r) return std::unexpected(std::move(r.error()));
            out.emplace(std::move(r->value));
            return r->changed;
        };
        auto done = co_await workspace_edit_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }

    // The persona store of this library's "personas" folder, shared with every library of the
    // process that has the same root.
    std::shared_ptr<personas::store::PersonaStore> personas() const;
    // A persona from a library take: "take is unavailable" when the take is unknown or its audio
    // is not inside the library; the take's audio becomes the reference clip when asked for.
    Task<personas::PersonaV1>
    create_persona_from_take(quarn_contract::persona_request::PersonaCreateRequest request);

    playlists::store::PlaylistStore& playlist_store() const noexcept { return *playlists_; }
    workspaces::store::WorkspaceStore& workspace_store() const noexcept { return *workspaces_; }

    // The store without waiting for the recovery (the recovery itself uses it).
    store::LibraryStore& raw_store() const noexcept { return *store_; }
    LibraryHost& host() const noexcept { return *host_; }
    log::LogSink& logger() const noexcept { return *log_; }

private:
    Task<Unit> playlist_edit_erased(std::function<Result<bool>(PlaylistsDoc&, double)> edit);
    Task<Unit> workspace_edit_erased(
        std::function<Result<bool>(WorkspacesDoc&, const FolderIds&, double)> edit);
    boost::asio::awaitable<void> recover();
    boost::asio::awaitable<void> remove_folder_quietly(fs::path folder, std::string id);
    void schedule_summary(Authorized authorized);

    fs::path root_;
    std::shared_ptr<store::LibraryStore> store_;
    std::shared_ptr<LibraryHost> host_;
    std::shared_ptr<TrackAnalysis> analysis_;
    output_level::LevelMeter level_meter_;
    output_level::LevelFeedStart level_feed_;
    std::shared_ptr<log::LogSink> log_;
    std::shared_ptr<ExternalAnalysisCleanup> external_;
    std::shared_ptr<const external_analysis::ExternalAnalysisStore> external_store_;
    std::shared_ptr<sections::supervisor::TrackSections> sections_;
    quarn_async::OnceCell<bool> ready_;
    std::unique_ptr<playlists::store::PlaylistStore> playlists_;
    std::unique_ptr<workspaces::store::WorkspaceStore> workspaces_;
    std::shared_ptr<AudioDigests> digests_;
    std::shared_ptr<ListedRows> listed_; // made by the first listing
};

// "unknown track <id>".
LibraryError unknown(std::string_view id);

// The deletion host over the facade. Built for one deletion (with its track's id) or for the
// start-up recovery and batches (empty id; ids passed explicitly).
class Deleting final : public deletion::DeletionHost {
public:
    Deleting(const Library& library, std::string id) : library_(library), id_(std::move(id)) {}
    Task<Unit> remove_record() override;
    Task<deletion::Removal> remove_records(std::vector<std::string> ids,
                                           bool only_trashed) override;
    Task<bool> has_record(std::string id) override;
    Task<bool> records_durable() override;
    boost::asio::awaitable<bool> discard_staged(fs::path staged) override;
    boost::asio::awaitable<std::vector<std::expected<void, error::IoError>>>
    move_dirs(std::vector<std::pair<fs::path, fs::path>> moves) override;
    boost::asio::awaitable<void> finish_staged(std::vector<fs::path> staged) override;

private:
    const Library& library_;
    std::string id_;
};

} // namespace quarn_library::service
