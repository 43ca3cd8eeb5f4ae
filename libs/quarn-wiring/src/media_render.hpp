#pragma once
// The road every render channel takes from a library track to a new derived track ("media:join",
// "media:master", "media:stretch", "stems:mix"): the source's folder, row and digest, a temporary
// WAV in the source's folder that never outlives the call, and the hand-over of the rendered
// bytes to the library. Failures are the reply's error text. Not installed.
#include "quarn_core/host/core_host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/render_temp.hpp"
#include "quarn_library/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::wiring::media_render {

namespace fs = std::filesystem;
using Handle = std::shared_ptr<const quarn_core::host::TrackLibrary>;
using LibraryPtr = std::shared_ptr<quarn_library::service::Library>;
template <class T> using Outcome = std::expected<T, std::string>;
using Bytes = std::vector<std::byte>;

// The track's folder in the tracks root; `unknown` when the identifier is not a track identifier
// or has no folder there, the library's text for other trouble.
boost::asio::awaitable<Outcome<fs::path>> folder(LibraryPtr library, std::string id,
                                                 std::string unknown);

// What a derived track takes over from its source's row.
struct Source {
    std::string prompt;
    std::optional<std::string> preset;
    std::optional<std::string> lyrics;
};
boost::asio::awaitable<Outcome<Source>> source(LibraryPtr library, std::string id);

// The track's audio file, checked to lie inside the library; the library's text otherwise.
boost::asio::awaitable<Outcome<fs::path>> audio_file(LibraryPtr library, std::string id);

// SHA-256 of the file as 64 lower-case hex characters; "read_failed: <system text>".
boost::asio::awaitable<Outcome<std::string>> digest(fs::path path);

// Creates `path` (never through a link, never over an existing file) with the bytes;
// "write_failed: <system text>", with nothing left behind. Blocking.
Outcome<void> write_new(const fs::path& path, std::span<const std::byte> bytes);

// The whole temporary file (a regular file, not followed through a link); the system's text.
boost::asio::awaitable<Outcome<Bytes>> read_back(fs::path path);

// A fresh temporary in the track's folder, named for the operation, with its marker in the
// tracks root; "write_failed: <system text>" when the marker cannot be made.
boost::asio::awaitable<Outcome<quarn_library::render_temp::Reservation>>
reserve(LibraryPtr library, fs::path folder, std::string operation);

// Removes the temporary file (and its partial sibling) and then its marker, ignoring failures.
boost::asio::awaitable<void> discard(quarn_library::render_temp::Reservation temporary);

// The WAV facts of the rendered bytes; the strict reader's message alone.
Outcome<quarn_contract::media::WavFacts> facts(std::span<const std::byte> bytes);

// The rendered track added to the library as a derivative of `source`: the source's prompt and
// lyrics, its preset or the operation's name, no seed or settings, the requested duration the
// WAV's own. The new record, or the library's text.
boost::asio::awaitable<Outcome<quarn_library::store::TrackRecord>>
add_derived(LibraryPtr library, Source source, quarn_library::lineage::TrackLineage lineage,
            Bytes bytes, quarn_contract::media::WavFacts facts);

// The text of a blocking job that ended by throwing.
std::string failure_text(std::exception_ptr error);

// `work()` (an Outcome) on the blocking pool; a job that throws ends with its own text.
template <class F> auto blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    std::exception_ptr thrown;
    try {
        auto job = quarn_async::run_blocking(std::move(work));
        co_return co_await std::move(job);
    } catch (...) {
        thrown = std::current_exception();
    }
    co_return std::unexpected(failure_text(thrown));
}

} // namespace quarn_core::wiring::media_render
