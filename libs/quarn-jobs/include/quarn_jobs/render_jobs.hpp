#pragma once
// The jobs of the render channels, each a render over the one road of `media_render.hpp` from a
// library track to a new track derived from it: "media:master", "media:stretch", "media:join" and
// "stems:mix". The source tracks are never changed. Failures are the reply's error text.
#include "quarn_jobs/media_join_render.hpp"
#include "quarn_jobs/media_render.hpp"

#include "quarn_contract/join.hpp"
#include "quarn_contract/key_tempo.hpp"
#include "quarn_contract/master.hpp"
#include "quarn_contract/stem_mix.hpp"
#include "quarn_media/master.hpp"
#include "quarn_stretch/stretch.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quarn_jobs::render_jobs {

using media_render::LibraryPtr;
using media_render::Outcome;

namespace master {

// The two settings a preset fixes: streaming -14, club -9, podcast -16 LUFS; a true-peak ceiling
// of -1 dBTP.
quarn_contract::master::MasterSettings settings(quarn_contract::master::MasterPreset preset);

// "<code>: <message>" of a mastering failure.
std::string coded(const quarn_media::master::MasterError& error);

// The track mastered to its preset's target, with the mastering report.
boost::asio::awaitable<Outcome<quarn_contract::master::MasterResult>>
to_library(LibraryPtr library, quarn_contract::master::MasterRequest request);

} // namespace master

namespace key_tempo {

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

// The track pitch-shifted and brought to a percentage of its tempo; the reply reports the tempo
// and key measured on the rendered audio.
boost::asio::awaitable<Outcome<quarn_contract::key_tempo::KeyTempoResult>>
to_library(LibraryPtr library, quarn_contract::key_tempo::KeyTempoRequest request);

} // namespace key_tempo

namespace join {

// The path of the track's audio once its SHA-256 equals `expected` (white space around it and
// letter case aside); "unknown track <label>", "read_failed: ...", "hash_mismatch: ..." or the
// library's text.
boost::asio::awaitable<Outcome<std::filesystem::path>>
checked_source(LibraryPtr library, std::string id, std::string expected, std::string label);

// M and R of the render.
struct Rendered {
    std::uint64_t a_frames = 0;
    std::uint64_t crossfade = 0;
};

// Decodes both sources, joins them and writes the float WAV to `temporary` (created, never
// replaced). Blocking.
std::expected<Rendered, std::string> render_blocking(const std::filesystem::path& a,
                                                     const std::filesystem::path& b,
                                                     const std::filesystem::path& temporary,
                                                     const media_join_render::JoinParams& params);

// A from its cut point, then B, derived from A; both sources first proven to be the files the
// caller picked.
boost::asio::awaitable<Outcome<quarn_contract::join::JoinResult>>
to_library(LibraryPtr library, quarn_contract::join::JoinRequest request);

} // namespace join

namespace stem_mix {

// The stems of one verified stem set of the track mixed down to a stereo WAV.
boost::asio::awaitable<Outcome<quarn_contract::stem_mix::StemMixResult>>
to_library(LibraryPtr library, quarn_contract::stem_mix::StemMixRequest request);

} // namespace stem_mix

} // namespace quarn_jobs::render_jobs
