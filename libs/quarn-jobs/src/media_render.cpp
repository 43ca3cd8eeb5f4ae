#include "quarn_jobs/media_render.hpp"

#include "quarn_contract/generation_record.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quarn_jobs::media_render {

namespace {

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

} // namespace

boost::asio::awaitable<Outcome<fs::path>> folder(LibraryPtr library, std::string id,
                                                 std::string unknown) {
    auto lookup = quarn_library::paths::track_directory(library->tracks_root(), std::move(id));
    auto found = co_await std::move(lookup);
    if (!found) co_return std::unexpected(found.error().display());
    if (!*found) co_return std::unexpected(std::move(unknown));
    co_return std::move(**found);
}

boost::asio::awaitable<Outcome<Source>> source(LibraryPtr library, std::string id) {
    auto reading = library->get_track_detail(std::move(id), false);
    auto detail = co_await std::move(reading);
    if (!detail) co_return std::unexpected(detail.error().display());
    auto& row = detail->track;
    co_return Source{std::move(row.prompt), std::move(row.preset), std::move(row.lyrics)};
}

boost::asio::awaitable<Outcome<fs::path>> audio_file(LibraryPtr library, std::string id) {
    auto lookup = library->track_audio_file(std::move(id));
    auto path = co_await std::move(lookup);
    if (!path) co_return std::unexpected(path.error().display());
    co_return std::move(*path);
}

boost::asio::awaitable<Outcome<std::string>> digest(fs::path path) {
    auto hashing = quarn_storage::hash::sha256_file(std::move(path));
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return std::unexpected("read_failed: " + hashed.error().display());
    co_return std::move(hashed->digest);
}

Outcome<void> write_new(const fs::path& path, std::span<const std::byte> bytes, bool synced) {
    quarn_storage::UniqueFd out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::unexpected("write_failed: " + system_text(errno));
    auto fail = [&](int error) -> Outcome<void> {
        out.close();
        (void)::unlink(path.c_str());
        return std::unexpected("write_failed: " + system_text(error));
    };
    if (auto written = quarn_storage::write_all(out.get(), bytes)) return fail(written.value());
    if (synced)
        if (auto done = quarn_storage::atomic::sync_open_fd(out.get(), path); !done)
            return fail(done.error().value());
    if (auto closed = out.close()) return fail(closed.value());
    return {};
}

boost::asio::awaitable<Outcome<Bytes>> read_back(fs::path path) {
    auto reading = quarn_async::run_blocking([path = std::move(path)]() -> Outcome<Bytes> {
        quarn_storage::ReadOptions options;
        options.regular_only = true;
        options.follow_links = false;
        auto read = quarn_storage::read_whole_file(path, options);
        if (!read) return std::unexpected(read.error().message());
        const auto* begin = reinterpret_cast<const std::byte*>(read->data());
        return Bytes(begin, begin + read->size());
    });
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Outcome<quarn_library::render_temp::Reservation>>
reserve(LibraryPtr library, fs::path folder, std::string operation) {
    auto reserving = quarn_async::run_blocking(
        [root = library->tracks_root(), folder = std::move(folder),
         operation = std::move(operation)]() -> Outcome<quarn_library::render_temp::Reservation> {
            auto reserved = quarn_library::render_temp::reserve(root, folder, operation);
            if (!reserved) return std::unexpected("write_failed: " + reserved.error());
            return std::move(*reserved);
        });
    co_return co_await std::move(reserving);
}

boost::asio::awaitable<void> discard(quarn_library::render_temp::Reservation temporary) {
    auto removing = quarn_async::run_blocking(
        [temporary = std::move(temporary)] { quarn_library::render_temp::release(temporary); });
    co_await std::move(removing);
}

boost::asio::awaitable<Outcome<Prepared>> prepare(LibraryPtr library, std::string id, Steps steps) {
    // The recovery's sweep removes what a marker names: it must be over before a temporary is
    // named, or it could remove this call's temporary under the render.
    auto opening = library->store();
    co_await std::move(opening);
    Prepared out;
    auto locating = folder(library, id, std::move(steps.unknown));
    auto found = co_await std::move(locating);
    if (!found) co_return std::unexpected(std::move(found.error()));
    out.folder = std::move(*found);

    if (steps.source) {
        auto reading = source(library, id);
        auto row = co_await std::move(reading);
        if (!row) co_return std::unexpected(std::move(row.error()));
        out.source = std::move(*row);
    }

    if (steps.audio) {
        auto finding = audio_file(library, id);
        auto audio = co_await std::move(finding);
        if (!audio) co_return std::unexpected(std::move(audio.error()));
        auto hashing = digest(*audio);
        auto hashed = co_await std::move(hashing);
        if (!hashed) co_return std::unexpected(std::move(hashed.error()));
        out.audio = std::move(*audio);
        out.digest = std::move(*hashed);
    }

    if (steps.reserve) {
        auto reserving = reserve(library, out.folder, std::move(*steps.reserve));
        auto temporary = co_await std::move(reserving);
        if (!temporary) co_return std::unexpected(std::move(temporary.error()));
        out.temporary = std::move(*temporary);
    }
    co_return out;
}

Outcome<quarn_contract::media::WavFacts> facts(std::span<const std::byte> bytes) {
    auto parsed = quarn_media::wav::parse_wav(bytes);
    if (!parsed) return std::unexpected(parsed.error().message);
    return std::move(*parsed);
}

boost::asio::awaitable<Outcome<quarn_library::store::TrackRecord>>
add_derived(LibraryPtr library, Source source, quarn_library::lineage::TrackLineage lineage,
            Bytes bytes, quarn_contract::media::WavFacts facts, fs::path holding) {
    quarn_library::service::GeneratedTrackRequest request;
    request.prompt = std::move(source.prompt);
    request.preset = source.preset ? std::move(*source.preset) : lineage.operation;
    request.lyrics = std::move(source.lyrics);
    request.requested_duration_sec = facts.duration_sec;
    request.lineage = std::move(lineage);
    auto adding = library->add_generated_track(std::move(request), std::move(bytes),
                                               std::move(facts), {}, std::move(holding));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(added.error().display());
    co_return std::move(*added);
}

std::string failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "render task failed";
    }
}

} // namespace quarn_jobs::media_render
