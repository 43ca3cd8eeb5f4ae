#pragma once
// The road every render channel takes from a library track to a new derived track ("media:join",
// "media:master", "media:stretch", "stems:mix"): the source's folder, row and digest, a temporary
// WAV in the source's folder that never outlives the call, and the hand-over of the rendered
// bytes to the library. Failures are the reply's error text.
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
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn_jobs::media_render {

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

// What a render channel needs before it renders from a track: each step in this order, the first
// failure ending the preparation with its text.
struct Steps {
    std::string unknown = "unknown track"; // the text for a track that has no folder
    bool source = true;                    // the source row the derived track takes over
    bool audio = true;                     // the audio file and its digest
    std::optional<std::string> reserve;    // a temporary for this operation
};
struct Prepared {
    fs::path folder;
    std::optional<Source> source;
    std::optional<fs::path> audio;
    std::optional<std::string> digest;
    std::optional<quarn_library::render_temp::Reservation> temporary;
};
boost::asio::awaitable<Outcome<Prepared>> prepare(LibraryPtr library, std::string id, Steps steps);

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

// Runs `render()` (an Outcome) on the blocking pool to fill the temporary, then reads the file
// back; the temporary is gone afterwards whatever happened.
template <class F>
auto render_into(quarn_library::render_temp::Reservation temporary, F render)
    -> boost::asio::awaitable<
        Outcome<std::pair<typename std::invoke_result_t<F&>::value_type, Bytes>>> {
    using Made = typename std::invoke_result_t<F&>::value_type;
    auto rendering = blocking(std::move(render));
    auto rendered = co_await std::move(rendering);
    Outcome<std::pair<Made, Bytes>> out;
    if (!rendered) {
        out = std::unexpected(std::move(rendered.error()));
    } else {
        auto reading = read_back(temporary.file);
        auto bytes = co_await std::move(reading);
        if (!bytes)
            out = std::unexpected(std::move(bytes.error()));
        else
            out = std::pair<Made, Bytes>{std::move(*rendered), std::move(*bytes)};
    }
    auto removing = discard(std::move(temporary));
    co_await std::move(removing);
    co_return out;
}

} // namespace quarn_jobs::media_render
