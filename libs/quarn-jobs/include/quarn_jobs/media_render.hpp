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

// Creates `path` (never through a link, never over an existing file) with the bytes, on the
// device before it returns when `synced`; "write_failed: <system text>", with nothing left
// behind. Blocking.
Outcome<void> write_new(const fs::path& path, std::span<const std::byte> bytes,
                        bool synced = false);

// The whole temporary file (a regular file, not followed through a link); the system's text.
boost::asio::awaitable<Outcome<Bytes>> read_back(fs::path path);

// A fresh temporary in the track's folder, named for the operation, with its marker in the
// tracks root; "write_failed: <system text>" when the marker cannot be made.
boost::asio::awaitable<Outcome<quarn_library::render_temp::Reservation>>
reserve(LibraryPtr library, fs::path folder, std::string operation);

// Removes the temporary file (and its partial sibling) and then its marker, ignoring failures.
boost::asio::awaitable<void> discard(quarn_library::render_temp::Reservation temporary);

// What a render channel needs before it renders from a track: each step in this order (after the
// library's start-up recovery, which sweeps leftover temporaries, has run), the first failure
// ending the preparation with its text.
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
// WAV's own; its audio the file `holding`, which holds the bytes, moved into the track's folder
// (the bytes written there when it cannot be moved). The new record, or the library's text.
boost::asio::awaitable<Outcome<quarn_library::store::TrackRecord>>
add_derived(LibraryPtr library, Source source, quarn_library::lineage::TrackLineage lineage,
            Bytes bytes, quarn_contract::media::WavFacts facts, fs::path holding);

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

// Runs `render()` (an Outcome) on the blocking pool to fill the temporary `file`, then reads the
// file back; the caller removes the temporary afterwards.
template <class F>
auto render_into(fs::path file, F render) -> boost::asio::awaitable<
    Outcome<std::pair<typename std::invoke_result_t<F&>::value_type, Bytes>>> {
    using Made = typename std::invoke_result_t<F&>::value_type;
    auto rendering = blocking(std::move(render));
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    auto reading = read_back(std::move(file));
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return std::pair<Made, Bytes>{std::move(*rendered), std::move(*bytes)};
}

// What a render reads and writes: the source track's folder, its audio file when the steps found
// it, and the temporary file to create.
struct Target {
    fs::path folder;
    std::optional<fs::path> audio;
    fs::path file;
};

// What the road ends with: what the render reported, the WAV facts of its bytes and the new
// track's record.
template <class Made> struct Derived {
    Made made;
    quarn_contract::media::WavFacts facts;
    quarn_library::store::TrackRecord added;
};

template <class Render>
using Made = typename std::invoke_result_t<Render&, const Target&>::value_type;

// After the render: the WAV facts of the bytes; the source row, read now when the steps did not
// read it before the render; `lineage(prepared, made, facts)`, the new track's lineage; the track
// added as a derivative of the source, its audio moved there from the temporary that holds it.
template <class Made, class Lineage>
auto add_rendered(LibraryPtr library, const std::string& id, Prepared& prepared,
                  std::pair<Made, Bytes>& rendered, Lineage& lineage)
    -> boost::asio::awaitable<Outcome<Derived<Made>>> {
    auto& [made, bytes] = rendered;

    auto wav = facts(bytes);
    if (!wav) co_return std::unexpected(std::move(wav.error()));
    if (!prepared.source) {
        auto reading = source(library, id);
        auto row = co_await std::move(reading);
        if (!row) co_return std::unexpected(std::move(row.error()));
        prepared.source = std::move(*row);
    }
    quarn_library::lineage::TrackLineage derived_lineage = lineage(prepared, made, *wav);

    auto adding =
        add_derived(std::move(library), std::move(*prepared.source), std::move(derived_lineage),
                    std::move(bytes), *wav, prepared.temporary->file);
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return Derived<Made>{std::move(made), std::move(*wav), std::move(*added)};
}

// The road of every render channel, from track `id` to a new track derived from it: the
// preparation's steps with a temporary for `operation`; `render(target)` (an Outcome) on the
// blocking pool to fill the temporary, which is read back; then add_rendered; the temporary
// (when it was not moved) and its marker are removed whatever happened. The first failure ends
// the road with its text.
template <class Render, class Lineage>
auto derive(LibraryPtr library, std::string id, std::string operation, Steps steps, Render render,
            Lineage lineage) -> boost::asio::awaitable<Outcome<Derived<Made<Render>>>> {
    steps.reserve = std::move(operation);
    auto preparing = prepare(library, id, std::move(steps));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    Target target{prepared->folder, prepared->audio, prepared->temporary->file};
    auto rendering = render_into(
        prepared->temporary->file,
        [render = std::move(render), target = std::move(target)] { return render(target); });
    auto rendered = co_await std::move(rendering);
    Outcome<Derived<Made<Render>>> out;
    if (!rendered) {
        out = std::unexpected(std::move(rendered.error()));
    } else {
        auto adding = add_rendered(library, id, *prepared, *rendered, lineage);
        out = co_await std::move(adding);
    }
    auto removing = discard(std::move(*prepared->temporary));
    co_await std::move(removing);
    co_return out;
}

} // namespace quarn_jobs::media_render
