#pragma once
// "media:stretch": a library track pitch-shifted by whole semitones (-6..6) and brought to a
// percentage of its tempo (70..130), formants optionally kept, added to the library as a new
// track derived from it; the reply reports the tempo and key measured on the rendered audio.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/key_tempo.hpp"
#include "quarn_stretch/stretch.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn_core::host {
struct TrackLibrary;
}

namespace quarn_core::wiring::media_stretch {

inline constexpr std::string_view kInvalidRequest = "invalid key-tempo request";

// The checked parameters, or "invalid_params: " and the stretch error's text.
std::expected<quarn_stretch::StretchParams, std::string>
params(const quarn_contract::key_tempo::KeyTempoRequest& request);

// What the render measured on its own output.
struct Measured {
    std::string key; // "A minor"
    double bpm = 0;
};

// Decodes the source, stretches it, writes the stereo float WAV to `temporary` (created, never
// replaced) and measures it at 44100 Hz. Blocking.
std::expected<Measured, std::string> render_blocking(const std::filesystem::path& source,
                                                     const std::filesystem::path& temporary,
                                                     const quarn_stretch::StretchParams& params);

// The body of the channel.
boost::asio::awaitable<
    std::expected<quarn_contract::key_tempo::KeyTempoResult, quarn_core::registry::HandlerError>>
stretch_to_library(std::shared_ptr<const quarn_core::host::TrackLibrary> handle,
                   quarn_contract::key_tempo::KeyTempoRequest request);

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::media_stretch
