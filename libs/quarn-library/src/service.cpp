// The facade: building it, the once-only start-up recovery, and the access operations every
// other operation builds on.
#include "quarn_library/service.hpp"

#include "audio_digests.hpp"

#include "quarn_library/deletion.hpp"
#include "quarn_library/import.hpp"
#include "quarn_library/render_temp.hpp"

#include "track_writes.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/atomic.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

namespace quarn_library::service {

namespace {

json::Json code_field(std::string_view code) {
    return json::Json(boost::json::string_view(code));
}

} // namespace

fs::path choose_tracks_root(const fs::path& data_dir, const char* tracks_dir_env) {
    if (tracks_dir_env && *tracks_dir_env) return fs::path(tracks_dir_env);
    return data_dir / "tracks";
}

Library::Library(Private, LibraryParts parts)
    : root_(std::move(parts.tracks_root)), store_(std::move(parts.store)),
      host_(std::move(parts.host)), analysis_(std::move(parts.analysis)),
      level_meter_(std::move(parts.level_meter)), level_feed_(std::move(parts.level_feed)),
      log_(std::move(parts.log)) {
    if (!log_) log_ = std::make_shared<log::NoLog>();
    // The side documents are stamped by the store's clock, like everything the library writes.
    auto now_ms = [store = store_] { return static_cast<std::int64_t>(store->now()); };
    playlists_ = std::make_unique<playlists::store::PlaylistStore>(
        doc_store::DocumentFile(root_ / playlists::model::kFileName, "playlists",
                                playlists::model::kMaxFileBytes, now_ms, log_));
    workspaces_ = std::make_unique<workspaces::store::WorkspaceStore>(
        doc_store::DocumentFile(root_ / workspaces::model::kFileName, "workspaces",
                                workspaces::model::kMaxFileBytes, now_ms, log_));
    digests_ = std::make_shared<AudioDigests>();
}

std::shared_ptr<Library> Library::create(LibraryParts parts) {
    return std::make_shared<Library>(Private{}, std::move(parts));
}

std::shared_ptr<Library> Library::open(fs::path tracks_root, std::shared_ptr<LibraryHost> host,
                                       std::shared_ptr<TrackAnalysis> analysis,
                                       output_level::LevelMeter level_meter,
                                       std::shared_ptr<log::LogSink> log,
                                       output_level::LevelFeedStart level_feed) {
    store::StoreDeps deps{tracks_root / store::kDocumentFile, store::system_now,
                          store::system_random, log};
    LibraryParts parts{
        std::move(tracks_root), std::make_shared<store::LibraryStore>(std::move(deps)),
        std::move(host),        std::move(analysis),
        std::move(level_meter), std::move(log),
        std::move(level_feed)};
    return create(std::move(parts));
}

void Library::with_external_analysis(std::shared_ptr<ExternalAnalysisCleanup> store) {
    external_ = std::move(store);
    external_store_.reset();
}

void Library::with_external_analysis_store(
    std::shared_ptr<const external_analysis::ExternalAnalysisStore> store,
    std::shared_ptr<ExternalAnalysisCleanup> cleanup) {
    external_ = std::move(cleanup);
    external_store_ = std::move(store);
}

boost::asio::awaitable<std::shared_ptr<store::LibraryStore>> Library::store() {
    if (!ready_.get()) {
        auto recovery = [this]() -> boost::asio::awaitable<bool> {
            co_await recover();
            co_return true;
        };
        co_await ready_.get_or_init(std::move(recovery));
    }
    co_return store_;
}

boost::asio::awaitable<void> Library::recover() {
    // The work on the track folders, and the changes to the document it makes.
    auto files = [this]() -> boost::asio::awaitable<void> {
        // No export runs before the recovery is done, so its temporaries are all left over.
        // Nor does any write of the document or of a track's files: their temporaries are left over
        // from a process that died while writing.
        auto sweep = [root = root_] {
            playlists::m3u::sweep_export_temporaries(root);
            for (const std::string_view document :
                 {store::kDocumentFile, playlists::model::kFileName, workspaces::model::kFileName})
                quarn_storage::atomic::sweep_temporaries(root / document);
            detail::sweep_unfinished_writes(root);
            render_temp::sweep(root);
        };
        co_await quarn_async::run_blocking(std::move(sweep));
        Deleting host(*this, "");
        auto recovered = co_await deletion::recover_staged_track_deletions(host, root_, *log_);
        if (!recovered) {
            log_->event(log::LogLevel::Error, log::kServiceTarget,
                        "library startup recovery failed",
                        {{"code", code_field(deletion::error_code(recovered.error()))}});
            co_return;
        }
        // (A statement must not begin with the word import: formatters read it as a module import.)
        const import::WavReader reader = [host = host_](std::span<const std::byte> bytes) {
            return host->parse_wav(bytes);
        };
        auto loose = co_await import::import_orphans(root_, *store_, reader);
        std::uint32_t adopted = loose ? *loose : 0;
        Result<std::uint32_t> folders = loose;
        if (loose) {
            folders = co_await import::adopt_orphan_folders(root_, *store_, reader);
            if (folders) adopted += *folders;
        }
        if (adopted > 0) {
            log_->event(log::LogLevel::Info, log::kServiceTarget, "library imported orphan tracks",
                        {{"count", json::Json(static_cast<std::uint64_t>(adopted))}});
        }
        if (!folders) {
            log_->event(log::LogLevel::Error, log::kServiceTarget,
                        "library startup recovery failed",
                        {{"code", code_field(deletion::error_code(folders.error()))}});
        }
    };
    // The document is read while the track folders are swept and scanned, as neither needs the
    // other. The recovery's own changes to the document wait for the read (the store's lock) and
    // come after its sweeps, as before; no other operation starts before the recovery has ended.
    using namespace boost::asio::experimental::awaitable_operators;
    auto read = [](std::shared_ptr<store::LibraryStore> s) -> boost::asio::awaitable<void> {
        // A read that fails is tried again, and reported, by the first use.
        (void)co_await s->read<Unit>([](const store::LibraryData&) { return Unit{}; });
    };
    co_await (files() && read(store_));
}

LibraryError unknown(std::string_view id) {
    return store::unknown(id);
}

Task<TrackRecord> Library::known(std::string id) {
    auto s = co_await store();
    auto record = co_await s->get(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::unexpected(unknown(id));
    co_return std::move(**record);
}

Task<Authorized> Library::authorized_storage(TrackRecord record) {
    auto checked = co_await paths::track_storage(root_, record.id, record.file_path);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    record.file_path = paths::path_text(checked->audio());
    co_return Authorized{std::move(record), std::move(*checked)};
}

Task<TrackRecord> Library::authorized(TrackRecord record) {
    auto checked = co_await authorized_storage(std::move(record));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::move(checked->record);
}

LibraryTrack Library::row(const TrackRecord& record) const {
    return views::with_detected_facts(views::to_renderer_track(record),
                                      host_->detected_facts(record.id));
}

} // namespace quarn_library::service
