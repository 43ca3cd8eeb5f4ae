// The import of a user's audio file as a library take.
#include "quarn_library/import_audio/store.hpp"

#include "../blocking_io.hpp"
#include "../store_parallel.hpp"

#include "quarn_library/service.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

namespace quarn_library::import_audio::store {

std::string take_name(const std::filesystem::path& path) {
    std::string name =
        quarn_contract::names::capped(quarn_storage::utf8::lossy(path.stem().native()));
    if (name.empty()) return std::string(kUnnamed);
    return name;
}

} // namespace quarn_library::import_audio::store

namespace quarn_library::service {

namespace {

namespace ia = ::quarn_library::import_audio;
using ia::error::ImportError;
using ImportResult = std::expected<TrackRecord, ImportError>;
using SyncResult = quarn_storage::atomic::Result;

// The source, read whole through one descriptor: its type and size are those of the file read.
std::expected<std::shared_ptr<const ia::Bytes>, ImportError> read_source(const fs::path& path) {
    quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(ia::error::Unreadable{IoError::from_errno(errno)});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(ia::error::Unreadable{IoError::from_errno(errno)});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            ia::error::Unreadable{IoError::of(std::errc::invalid_argument, "not a regular file")});
    if (static_cast<std::uint64_t>(st.st_size) > ia::error::kMaxSourceBytes)
        return std::unexpected(ia::error::TooLarge{static_cast<std::uint64_t>(st.st_size)});
    // Read straight into the shared buffer. A file that grows while it is read stops just past
    // the limit, which prepare then refuses.
    auto read = quarn_storage::read_whole_fd_bytes(fd.get(), ia::error::kMaxSourceBytes);
    if (!read) return std::unexpected(ia::error::Unreadable{IoError{read.error(), {}}});
    if (read->size() > ia::error::kMaxSourceBytes) read->resize(ia::error::kMaxSourceBytes + 1);
    return std::make_shared<const ia::Bytes>(std::move(*read));
}

// Writes the bytes to a new, empty file, each step of them sent on to the device once written,
// so that the device is busy with the first while the rest is written and the sync that follows
// waits for little.
std::error_code write_sent_on(int fd, std::span<const std::byte> bytes) {
    constexpr std::size_t kStep = std::size_t{8} << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kStep) {
        const auto step = bytes.subspan(at, std::min(kStep, bytes.size() - at));
        if (const auto failed = quarn_storage::write_all(fd, step)) return failed;
        quarn_storage::atomic::start_writeback(fd, at, step.size());
    }
    return {};
}

// One file of the take under ".partial", its data on its way to the device; synced and renamed
// into place by `write_take`, so that a name without ".partial" only ever holds a whole file.
struct StagedFile {
    fs::path partial;
    fs::path target;
    quarn_storage::UniqueFd owned; // when the file was opened here
    int fd = -1;
};

fs::path partial_of(const fs::path& target) {
    return target.string() + std::string(ia::store::kPartialSuffix);
}

std::expected<StagedFile, IoError> stage_bytes(const fs::path& target,
                                               std::span<const std::byte> bytes) {
    StagedFile staged{partial_of(target), target, {}, -1};
    staged.owned = quarn_storage::UniqueFd(
        ::open(staged.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!staged.owned) return std::unexpected(IoError::from_errno(errno));
    staged.fd = staged.owned.get();
    if (const auto failed = write_sent_on(staged.fd, bytes))
        return std::unexpected(IoError{failed, {}});
    return staged;
}

// The source's bytes as an unnamed file in the tracks root, sent on to the device while the source
// is decoded, so that the take later only names it. None where the file system makes no unnamed
// files or the write fails: the take then writes the bytes itself.
std::shared_ptr<const quarn_storage::UniqueFd> stage_source(const fs::path& root,
                                                            std::span<const std::byte> bytes) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return nullptr;
    quarn_storage::UniqueFd fd(::open(root.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (!fd || write_sent_on(fd.get(), bytes)) return nullptr;
    return std::make_shared<const quarn_storage::UniqueFd>(std::move(fd));
}

// The source made ready on the blocking pool; a failure of the task is the import's error.
boost::asio::awaitable<std::expected<ia::Prepared, ImportError>>
prepare_off_thread(std::shared_ptr<const ia::Bytes> bytes, std::shared_ptr<LibraryHost> host,
                   fs::path root, output_level::LevelFeedStart level) {
    auto reader = [host](std::span<const std::byte> b) { return host->parse_wav(b); };
    auto work = [&bytes, &reader, &root, &level]() -> std::expected<ia::Prepared, ImportError> {
        // A decode goes to the disk that will keep the take, not to memory.
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return std::unexpected(ia::error::Refused{LibraryError(IoError{ec, {}})});
        return ia::prepare(bytes, reader, root, level);
    };
    try {
        co_return co_await quarn_async::run_blocking(std::move(work));
    } catch (const std::exception& e) {
        co_return std::unexpected(ImportError::corrupt(e.what()));
    } catch (...) {
        co_return std::unexpected(ImportError::corrupt("background task failed"));
    }
}

// stage_source on the blocking pool, for bytes that are audio at all; none where it fails.
boost::asio::awaitable<std::shared_ptr<const quarn_storage::UniqueFd>>
stage_source_off_thread(std::shared_ptr<const ia::Bytes> bytes, fs::path root) {
    if (!ia::sniff(*bytes)) co_return nullptr;
    try {
        auto work = [&bytes, &root] { return stage_source(root, *bytes); };
        co_return co_await quarn_async::run_blocking(std::move(work));
    } catch (...) {
        co_return nullptr;
    }
}

// An unnamed file already written (`unnamed`, -1 for none) given the name, its bytes mostly on the
// device already; where there is none or it cannot be named, a copy of `bytes` written now.
std::expected<StagedFile, IoError> stage_named_or_copied(const fs::path& target, int unnamed,
                                                         std::span<const std::byte> bytes) {
    if (unnamed >= 0) {
        StagedFile staged{partial_of(target), target, {}, unnamed};
        if (!quarn_storage::link_open_file(unnamed, staged.partial)) return staged;
    }
    return stage_bytes(target, bytes);
}

// The source's bytes under the take: the copy written while it was decoded, or one written now.
std::expected<StagedFile, IoError> stage_kept_source(const fs::path& target,
                                                     const ia::Prepared& prepared) {
    return stage_named_or_copied(
        target, prepared.staged_source ? prepared.staged_source->get() : -1, *prepared.source);
}

// The decoded WAV: the very file the decoder wrote, or a copy of it.
std::expected<StagedFile, IoError> stage_decoded(const fs::path& target,
                                                 const ia::decode::DecodedWav& wav) {
    return stage_named_or_copied(target, wav.linkable() ? wav.fd() : -1, wav.bytes());
}

// Syncs side by side: the waits for the device (each file's data, then the commit that holds
// its size and the folder entries) overlap, and the file system serves them with fewer commits
// than it would one after the other. The first failure in their order is the result.
std::expected<Unit, IoError> sync_side_by_side(std::span<const std::function<SyncResult()>> syncs) {
    std::vector<SyncResult> done(syncs.size());
    store::internal::run_parts(syncs.size(), [&](std::size_t i) { done[i] = syncs[i](); });
    for (auto& synced : done)
        if (!synced) return std::unexpected(IoError{synced.error(), {}});
    return Unit{};
}

// The take's folder, whole on the device before the record that names it is written: a power
// cut never leaves a record without its audio. The kept source (when decoded) and "audio.wav"
// are staged under ".partial" names, synced with the tracks root (which then holds the new
// folder), renamed into place and the folder synced holding their names. Returns the kept
// file's name.
std::expected<std::string, IoError> write_take(const fs::path& root, const fs::path& folder,
                                               const ia::Prepared& prepared) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(IoError{ec, {}});
    if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(IoError::from_errno(errno));
    std::vector<StagedFile> staged;
    std::string kept = std::string(paths::kAudioFile);
    if (!prepared.decoded) {
        auto audio = stage_kept_source(folder / paths::kAudioFile, prepared);
        if (!audio) return std::unexpected(std::move(audio.error()));
        staged.push_back(std::move(*audio));
    } else {
        kept = "original." + std::string(ia::format_text(prepared.format));
        auto original = stage_kept_source(folder / kept, prepared);
        if (!original) return std::unexpected(std::move(original.error()));
        staged.push_back(std::move(*original));
        auto audio = stage_decoded(folder / paths::kAudioFile, *prepared.decoded);
        if (!audio) return std::unexpected(std::move(audio.error()));
        staged.push_back(std::move(*audio));
    }
    std::vector<std::function<SyncResult()>> syncs;
    for (const StagedFile& file : staged)
        syncs.emplace_back(
            [&file] { return quarn_storage::atomic::sync_open_fd(file.fd, file.partial); });
    syncs.emplace_back([&root] { return quarn_storage::atomic::sync_folder(root); });
    if (auto synced = sync_side_by_side(syncs); !synced)
        return std::unexpected(std::move(synced.error()));
    for (const StagedFile& file : staged)
        if (::rename(file.partial.c_str(), file.target.c_str()) != 0)
            return std::unexpected(IoError::from_errno(errno));
    if (auto synced = quarn_storage::atomic::sync_folder(folder); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    return kept;
}

} // namespace

boost::asio::awaitable<ImportResult> Library::import_audio(fs::path source,
                                                           ia::RightsConfirmation rights) {
    if (!rights.confirmed) co_return std::unexpected(ia::error::RightsRequired{});
    std::optional<std::expected<std::shared_ptr<const ia::Bytes>, ImportError>> read;
    try {
        auto work = [&source] { return read_source(source); };
        read.emplace(co_await quarn_async::run_blocking(std::move(work)));
    } catch (...) {
        read.emplace(std::unexpect, ia::error::Unreadable{detail::background_task_failed()});
    }
    if (!*read) co_return std::unexpected(std::move(read->error()));

    // The source is written to the tracks' disk while it is decoded and hashed: the take then
    // only names that file, whose bytes are mostly on the device by the time it is synced.
    const std::shared_ptr<const ia::Bytes> bytes = **read;
    using boost::asio::experimental::awaitable_operators::operator&&;
    // A decode's level is measured as it is written, so that the measure ends with the decode.
    output_level::LevelFeedStart level;
    if (level_meter_) level = level_feed_;
    auto [prepared, staged] = co_await (prepare_off_thread(bytes, host_, root_, std::move(level)) &&
                                        stage_source_off_thread(bytes, root_));
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    prepared->staged_source = std::move(staged);

    ia::RightsAcknowledgement ack;
    ack.acknowledged_at = rights.confirmed_at_ms;
    std::string name = ia::store::take_name(source);
    auto stored =
        co_await store_import(std::move(*prepared), std::move(name), source, std::move(ack));
    if (!stored) co_return std::unexpected(ia::error::Refused{std::move(stored.error())});
    co_return std::move(*stored);
}

Task<TrackRecord> Library::store_import(ia::Prepared prepared, std::string name, fs::path source,
                                        ia::RightsAcknowledgement rights) {
    auto s = co_await store();
    const std::string id = s->mint_id();
    const fs::path folder = root_ / id;
    auto write = [this, &folder, &prepared] { return write_take(root_, folder, prepared); };

    // The level of what becomes "audio.wav" is measured while the take is written and synced
    // (or was fed while it was decoded, and ends now): the meter only reads the audio (a decoded
    // take from its file's mapping, never copied into memory), and its outcome counts only once
    // the take is whole.
    std::shared_ptr<const void> held = prepared.source;
    std::span<const std::byte> wav(*prepared.source);
    if (prepared.decoded) {
        held = prepared.decoded;
        wav = prepared.decoded->bytes();
    }
    auto measure = [meter = level_meter_, feed = prepared.level_feed, held,
                    wav]() -> output_level::Measured {
        if (!meter) return output_level::MeasureError{"meter_unavailable"};
        try {
            auto level = feed ? feed->finish(wav) : meter(wav);
            if (!level) return output_level::MeasureError{level.error()};
            return *level;
        } catch (...) {
            return output_level::MeasurePanicked{};
        }
    };
    auto measuring = [](auto work) -> boost::asio::awaitable<output_level::Measured> {
        try {
            co_return co_await quarn_async::run_blocking(std::move(work));
        } catch (...) {
            co_return output_level::MeasurePanicked{};
        }
    };
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto [written, measured] =
        co_await (detail::off_thread(std::move(write)) && measuring(std::move(measure)));
    if (!written) {
        co_await remove_folder_quietly(folder, id);
        co_return std::unexpected(LibraryError(std::move(written.error())));
    }
    json::JsonMap extra = output_level::ingest_level_fields(measured, *log_);

    ia::ImportRecord record;
    record.source_sha256 = prepared.source_sha256;
    record.source_name =
        source.has_filename() ? quarn_storage::utf8::lossy(source.filename().native()) : "";
    record.source_format = std::string(ia::format_text(prepared.format));
    record.source_bytes = prepared.source->size();
    record.original_file = *written;
    record.rights = std::move(rights);
    extra.emplace("import", ia::import_record_json(record));

    const fs::path audio = folder / paths::kAudioFile;
    store::NewTrack track;
    track.id = id;
    track.name = std::move(name);
    track.prompt = "";
    track.duration_sec = prepared.facts.duration_sec.value();
    track.audio = json::from_serialize(prepared.facts);
    track.file_path = paths::path_text(audio);
    track.format = "wav";
    track.preset = "imported";
    track.tags = std::vector<std::string>{};
    track.extra = std::move(extra);
    auto added = co_await s->add(std::move(track));
    if (!added) {
        co_await remove_folder_quietly(folder, id);
        co_return std::unexpected(std::move(added.error()));
    }

    log_->event(log::LogLevel::Info, log::kServiceTarget, "audio imported",
                {{"trackId", json::text(id)},
                 {"format", json::text(ia::format_text(prepared.format))},
                 {"sourceBytes", json::Json(static_cast<std::uint64_t>(prepared.source->size()))},
                 {"frames", json::Json(prepared.facts.frames)}});
    analysis_->schedule(*added, nullptr);
    host_->track_added(id);
    co_return std::move(*added);
}

} // namespace quarn_library::service
