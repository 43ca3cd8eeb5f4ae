#pragma once
// "media:join": the tail of library track A from a cut point, then track B from its start for a
// given length, overlapping in an equal-power crossfade, added to the library as a new track
// derived from A. Both sources are first proven to be the files the caller picked (by their
// SHA-256); neither is changed.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_jobs/media_join_render.hpp"

#include "quarn_contract/join.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn_core::host {
struct TrackLibrary;
}

namespace quarn_core::wiring::media_join {

inline constexpr std::string_view kInvalidRequest = "invalid join request";

// The path of the track's audio once its SHA-256 equals `expected` (white space around it and
// letter case aside); "unknown track <label>", "read_failed: ...", "hash_mismatch: ..." or the
// library's text.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>
checked_source(std::shared_ptr<const quarn_core::host::TrackLibrary> handle, std::string id,
               std::string expected, std::string label);

// M and R of the render.
struct Rendered {
    std::uint64_t a_frames = 0;
    std::uint64_t crossfade = 0;
};

// Decodes both sources, joins them and writes the float WAV to `temporary` (created, never
// replaced). Blocking.
std::expected<Rendered, std::string>
render_blocking(const std::filesystem::path& a, const std::filesystem::path& b,
                const std::filesystem::path& temporary,
                const quarn_jobs::media_join_render::JoinParams& params);

// The body of the channel.
boost::asio::awaitable<
    std::expected<quarn_contract::join::JoinResult, quarn_core::registry::HandlerError>>
join_to_library(std::shared_ptr<const quarn_core::host::TrackLibrary> handle,
                quarn_contract::join::JoinRequest request);

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::media_join
