#include "quarn_jobs/render_jobs.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_analysis/decode.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/number.hpp"
#include "quarn_stems/mix.hpp"
#include "quarn_stems/mix/render.hpp"
#include "quarn_stems/mix/wav_io.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

namespace quarn_jobs::render_jobs {

namespace {

namespace render = media_render;
using render::fs::path;

template <class E> std::string_view tag_of(E value) {
    return quarn_json::EnumTags<E>::tags[static_cast<std::size_t>(value)];
}

} // namespace

namespace master {

using quarn_contract::master::MasterPreset;
using quarn_contract::master::MasterReport;
using quarn_contract::master::MasterRequest;
using quarn_contract::master::MasterResult;

quarn_contract::master::MasterSettings settings(MasterPreset preset) {
    switch (preset) {
    case MasterPreset::Club:
        return {-9, -1};
    case MasterPreset::Podcast:
        return {-16, -1};
    case MasterPreset::Streaming:
        break;
    }
    return {-14, -1};
}

std::string coded(const quarn_media::master::MasterError& error) {
    std::string out(error.code);
    out += ": ";
    out += error.message;
    return out;
}

boost::asio::awaitable<Outcome<MasterResult>> to_library(LibraryPtr library,
                                                         MasterRequest request) {
    const auto target = settings(request.preset);
    auto master = [target](const render::Target& to) -> Outcome<MasterReport> {
        auto report = quarn_media::master::master_file(*to.audio, to.file, target.target_lufs,
                                                       target.ceiling_dbtp);
        if (!report) return std::unexpected(coded(report.error()));
        return std::move(*report);
    };
    auto lineage = [&request](render::Prepared& prepared, const MasterReport&,
                              const quarn_contract::media::WavFacts&) {
        quarn_json::Object lineage_request;
        lineage_request.emplace("preset", quarn_json::String(tag_of(request.preset)));
        quarn_library::lineage::TrackLineage out;
        out.parent_id = request.track_id;
        out.operation = "master";
        out.source_sha256 = std::move(*prepared.digest);
        out.request = quarn_json::Value(std::move(lineage_request));
        return out;
    };
    auto deriving = render::derive(std::move(library), request.track_id, "master", {},
                                   std::move(master), std::move(lineage));
    auto derived = co_await std::move(deriving);
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    co_return MasterResult{derived->added.id, derived->added.file_path, std::move(derived->made)};
}

} // namespace master

namespace key_tempo {

using quarn_contract::key_tempo::KeyTempoRequest;
using quarn_contract::key_tempo::KeyTempoResult;

namespace {

constexpr std::uint32_t kMeasureRate = 44100;

} // namespace

std::expected<quarn_stretch::StretchParams, std::string> params(const KeyTempoRequest& request) {
    const quarn_stretch::StretchParams out{request.semitones, request.tempo_pct,
                                           request.keep_formant};
    if (auto valid = out.validate(); !valid)
        return std::unexpected("invalid_params: " + valid.error().display());
    return out;
}

std::expected<Measured, std::string> render_blocking(const path& source, const path& temporary,
                                                     const quarn_stretch::StretchParams& checked) {
    auto decoded = quarn_analysis::decode::decode_file(source);
    if (!decoded) return std::unexpected("decode_failed: " + decoded.error().display());
    if (decoded->channels.empty()) return std::unexpected(std::string("decode_failed: empty"));
    const std::uint32_t rate = decoded->sample_rate;
    const std::vector<float>& left = decoded->channels[0];
    const std::vector<float>& right =
        decoded->channels.size() > 1 ? decoded->channels[1] : decoded->channels[0];

    // The stereo float output must fit the 32-bit sizes of a WAV header; refused before the
    // stretcher sizes its buffers. (The parameters were checked before the source was read.)
    const std::uint64_t length = left.size();
    const std::uint64_t out_frames = (length * 100 + checked.tempo_pct / 2) / checked.tempo_pct;
    if (out_frames > quarn_stems::mix::kMaxMixSamples / 2)
        return std::unexpected(
            "render_failed: " +
            quarn_stretch::StretchError(quarn_stretch::StretchError::TooLong{length}).display());

    auto stretched = quarn_stretch::stretch_offline(left, right, rate, checked);
    if (!stretched) return std::unexpected("render_failed: " + stretched.error().display());
    *decoded = {};

    // The file is written and synced while the key and tempo are measured: neither reads what
    // the other makes, and the measuring keeps two cores busy. The library moves the file into
    // the new track once it is synced, a sync that then finds nothing left to write.
    const quarn_stretch::Stereo& out = *stretched;
    Outcome<void> written;
    std::exception_ptr write_failure;
    std::thread writing([&] {
        try {
            const std::size_t frames = std::min(out.left.size(), out.right.size());
            quarn_stems::mix::StemBuffer buffer;
            buffer.sample_rate = rate;
            buffer.channels = 2;
            buffer.samples.reserve(frames * 2);
            for (std::size_t i = 0; i < frames; ++i) {
                buffer.samples.push_back(out.left[i]);
                buffer.samples.push_back(out.right[i]);
            }
            const auto bytes = quarn_stems::mix::wav_io::encode_wav_f32(buffer);
            buffer = {};
            written = render::write_new(temporary, bytes, true);
        } catch (...) {
            write_failure = std::current_exception();
        }
    });
    std::optional<quarn_analysis::structure::KeyAndTempo> measured;
    std::exception_ptr failure;
    try {
        // Only the key and the tempo of the whole analysis are answered: the rest of its document
        // would be made and dropped.
        if (rate == kMeasureRate) {
            measured = quarn_analysis::analyze::key_and_tempo_stereo(out.left, out.right);
        } else {
            const auto at_l = quarn_analysis::resample::resample(out.left, rate, kMeasureRate);
            const auto at_r = quarn_analysis::resample::resample(out.right, rate, kMeasureRate);
            measured = quarn_analysis::analyze::key_and_tempo_stereo(at_l, at_r);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    writing.join();
    if (write_failure) std::rethrow_exception(write_failure);
    if (failure) std::rethrow_exception(failure);
    if (!written) return std::unexpected(std::move(written.error()));
    Measured result;
    result.key =
        std::string(tag_of(measured->key.key)) + " " + std::string(tag_of(measured->key.scale));
    result.bpm = measured->bpm;
    return result;
}

boost::asio::awaitable<Outcome<KeyTempoResult>> to_library(LibraryPtr library,
                                                           KeyTempoRequest request) {
    auto checked = params(request);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto stretch = [checked = *checked](const render::Target& to) {
        return render_blocking(*to.audio, to.file, checked);
    };
    auto lineage = [&request, checked = *checked](render::Prepared& prepared, const Measured&,
                                                  const quarn_contract::media::WavFacts&) {
        quarn_json::Object lineage_request;
        lineage_request.emplace("semitones", checked.semitones);
        lineage_request.emplace("tempoPct", checked.tempo_pct);
        lineage_request.emplace("keepFormant", checked.keep_formant);
        quarn_library::lineage::TrackLineage out;
        out.parent_id = request.track_id;
        out.operation = "key-tempo";
        out.source_sha256 = std::move(*prepared.digest);
        out.request = quarn_json::Value(std::move(lineage_request));
        return out;
    };
    auto deriving = render::derive(std::move(library), request.track_id, "key-tempo", {},
                                   std::move(stretch), std::move(lineage));
    auto derived = co_await std::move(deriving);
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    co_return KeyTempoResult{derived->added.id, derived->added.file_path,
                             derived->made.bpm, std::move(derived->made.key),
                             request.semitones, request.tempo_pct};
}

} // namespace key_tempo

namespace join {

using quarn_contract::join::JoinRequest;
using quarn_contract::join::JoinResult;

namespace {

// Trimmed and with ASCII letters lowered: the form a digest is compared and recorded in.
std::string normal_digest(std::string_view text) {
    std::string out(quarn_contract::unicode::trim_white_space(text));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

} // namespace

boost::asio::awaitable<Outcome<path>> checked_source(LibraryPtr library, std::string id,
                                                     std::string expected, std::string label) {
    auto preparing = render::prepare(
        std::move(library), std::move(id),
        {.unknown = "unknown track " + label, .source = false, .audio = true, .reserve = {}});
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (normal_digest(expected) != *prepared->digest)
        co_return std::unexpected("hash_mismatch: track " + label +
                                  " is not the file that was picked (its audio changed); pick it "
                                  "again");
    co_return std::move(*prepared->audio);
}

std::expected<Rendered, std::string> render_blocking(const path& a, const path& b,
                                                     const path& temporary,
                                                     const media_join_render::JoinParams& params) {
    auto decoded_a = quarn_analysis::decode::decode_file(a);
    if (!decoded_a) return std::unexpected("decode_failed: " + decoded_a.error().display());
    auto decoded_b = quarn_analysis::decode::decode_file(b);
    if (!decoded_b) return std::unexpected("decode_failed: " + decoded_b.error().display());
    auto joined = media_join_render::join(*decoded_a, *decoded_b, params);
    if (!joined) return std::unexpected(std::move(joined.error()));
    *decoded_a = {};
    *decoded_b = {};
    const Rendered rendered{joined->a_frames, joined->crossfade};
    quarn_stems::mix::StemBuffer buffer{std::move(joined->samples), joined->sample_rate,
                                        joined->channels};
    const auto bytes = quarn_stems::mix::wav_io::encode_wav_f32(buffer);
    buffer = {};
    if (auto written = render::write_new(temporary, bytes); !written)
        return std::unexpected(std::move(written.error()));
    return rendered;
}

boost::asio::awaitable<Outcome<JoinResult>> to_library(LibraryPtr library, JoinRequest request) {
    auto checking_a = checked_source(library, request.a_track_id, request.a_sha256, "A");
    auto a = co_await std::move(checking_a);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto checking_b = checked_source(library, request.b_track_id, request.b_sha256, "B");
    auto b = co_await std::move(checking_b);
    if (!b) co_return std::unexpected(std::move(b.error()));

    const media_join_render::JoinParams params{request.a_cut_sec, request.b_len_sec,
                                               request.crossfade_sec};
    auto joining = [a = std::move(*a), b = std::move(*b), params](const render::Target& to) {
        return render_blocking(a, b, to.file, params);
    };
    // The crossfade as rendered, in seconds at the output's rate.
    auto crossfade_sec = [](const Rendered& frames, const quarn_contract::media::WavFacts& wav) {
        return static_cast<double>(frames.crossfade) / static_cast<double>(wav.sample_rate_hz);
    };
    auto lineage = [&request, &crossfade_sec](render::Prepared&, const Rendered& frames,
                                              const quarn_contract::media::WavFacts& wav) {
        quarn_json::Object lineage_request;
        lineage_request.emplace("aCutSec", quarn_json::json_number(request.a_cut_sec));
        lineage_request.emplace("bTrackId", quarn_json::String(request.b_track_id));
        lineage_request.emplace("bSha256", quarn_json::String(normal_digest(request.b_sha256)));
        lineage_request.emplace("bLenSec", quarn_json::json_number(request.b_len_sec));
        lineage_request.emplace("crossfadeSec",
                                quarn_json::json_number(crossfade_sec(frames, wav)));
        quarn_library::lineage::TrackLineage out;
        out.parent_id = request.a_track_id;
        out.operation = "join";
        out.source_sha256 = normal_digest(request.a_sha256);
        out.request = quarn_json::Value(std::move(lineage_request));
        return out;
    };
    auto deriving = render::derive(
        std::move(library), request.a_track_id, "join",
        {.unknown = "unknown track A", .source = true, .audio = false, .reserve = {}},
        std::move(joining), std::move(lineage));
    auto derived = co_await std::move(deriving);
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    const double rate = derived->facts.sample_rate_hz;
    const double seam_sec = static_cast<double>(derived->made.a_frames) / rate;
    co_return JoinResult{derived->added.id, derived->added.file_path, seam_sec,
                         crossfade_sec(derived->made, derived->facts), derived->facts.duration_sec};
}

} // namespace join

namespace stem_mix {

using quarn_contract::stem_mix::StemMixRequest;
using quarn_contract::stem_mix::StemMixResult;
using quarn_stems::mix::render::StemMixRender;

boost::asio::awaitable<Outcome<StemMixResult>> to_library(LibraryPtr library,
                                                          StemMixRequest request) {
    auto mix = [request](const render::Target& to) -> Outcome<StemMixRender> {
        auto made = quarn_stems::mix::render::render_stem_mix(
            to.folder, request.track_id, request.set_id, request.channels, to.file);
        if (!made) return std::unexpected(made.error().display());
        return std::move(*made);
    };
    // The mix knows what it mixed: the lineage is its own.
    auto lineage = [](render::Prepared&, StemMixRender& made,
                      const quarn_contract::media::WavFacts&) {
        quarn_library::lineage::TrackLineage out;
        out.parent_id = made.parent_id;
        out.operation = made.operation;
        out.source_sha256 = made.source_sha256;
        out.request = std::move(made.request);
        return out;
    };
    // The source row is read after the mix, as the render needs only the track's folder.
    auto deriving =
        render::derive(std::move(library), request.track_id, "stem-mix",
                       {.unknown = "unknown track", .source = false, .audio = false, .reserve = {}},
                       std::move(mix), std::move(lineage));
    auto derived = co_await std::move(deriving);
    if (!derived) co_return std::unexpected(std::move(derived.error()));
    std::optional<double> peak;
    if (std::isfinite(derived->made.peak_db)) peak = derived->made.peak_db;
    co_return StemMixResult{derived->added.id, derived->added.file_path, peak};
}

} // namespace stem_mix

} // namespace quarn_jobs::render_jobs
