#include "quarn_core/wiring/media_stretch.hpp"

#include "quarn_jobs/media_render.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_analysis/decode.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_stems/mix.hpp"
#include "quarn_stems/mix/wav_io.hpp"

namespace quarn_core::wiring::media_stretch {

namespace {

using quarn_contract::key_tempo::KeyTempoRequest;
using quarn_contract::key_tempo::KeyTempoResult;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using Reply = std::expected<KeyTempoResult, HandlerError>;
namespace render = quarn_jobs::media_render;

constexpr std::uint32_t kMeasureRate = 44100;

HandlerError fail(std::string text) {
    return HandlerError(std::move(text));
}

template <class E> std::string_view tag_of(E value) {
    return quarn_json::EnumTags<E>::tags[static_cast<std::size_t>(value)];
}

// Renders on the blocking pool and reads the file back; the file is gone afterwards.
boost::asio::awaitable<render::Outcome<std::pair<Measured, render::Bytes>>>
render_to_bytes(render::fs::path audio, quarn_library::render_temp::Reservation temporary,
                quarn_stretch::StretchParams checked) {
    auto file = temporary.file;
    return render::render_into(std::move(temporary), [audio, file, checked] {
        return render_blocking(audio, file, checked);
    });
}

boost::asio::awaitable<Reply> call(render::Handle handle, Args args) {
    auto request = quarn_json::from_value<KeyTempoRequest>(args.at(0));
    if (!request) co_return std::unexpected(fail(std::string(kInvalidRequest)));
    auto stretching = stretch_to_library(std::move(handle), std::move(*request));
    co_return co_await std::move(stretching);
}

} // namespace

std::expected<quarn_stretch::StretchParams, std::string> params(const KeyTempoRequest& request) {
    const quarn_stretch::StretchParams out{request.semitones, request.tempo_pct,
                                           request.keep_formant};
    if (auto valid = out.validate(); !valid)
        return std::unexpected("invalid_params: " + valid.error().display());
    return out;
}

std::expected<Measured, std::string> render_blocking(const render::fs::path& source,
                                                     const render::fs::path& temporary,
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

    const std::size_t frames = std::min(stretched->left.size(), stretched->right.size());
    quarn_stems::mix::StemBuffer buffer;
    buffer.sample_rate = rate;
    buffer.channels = 2;
    buffer.samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        buffer.samples.push_back(stretched->left[i]);
        buffer.samples.push_back(stretched->right[i]);
    }
    {
        const auto bytes = quarn_stems::mix::wav_io::encode_wav_f32(buffer);
        buffer = {};
        if (auto written = render::write_new(temporary, bytes); !written)
            return std::unexpected(std::move(written.error()));
    }

    std::vector<float> measure_left = std::move(stretched->left);
    std::vector<float> measure_right = std::move(stretched->right);
    if (rate != kMeasureRate) {
        measure_left = quarn_analysis::resample::resample(measure_left, rate, kMeasureRate);
        measure_right = quarn_analysis::resample::resample(measure_right, rate, kMeasureRate);
    }
    const auto analysis = quarn_analysis::analyze::analyze_stereo(
        measure_left, measure_right, "", quarn_analysis::analyze::source_name(temporary));
    Measured out;
    out.key = std::string(tag_of(analysis.key.key)) + " " + std::string(tag_of(analysis.key.scale));
    out.bpm = analysis.tempo.bpm;
    return out;
}

boost::asio::awaitable<Reply> stretch_to_library(render::Handle handle, KeyTempoRequest request) {
    auto checked = params(request);
    if (!checked) co_return std::unexpected(fail(std::move(checked.error())));
    const render::LibraryPtr library = handle->library;

    auto preparing = render::prepare(library, request.track_id, {.reserve = "key-tempo"});
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(fail(std::move(prepared.error())));
    auto rendering =
        render_to_bytes(std::move(*prepared->audio), std::move(*prepared->temporary), *checked);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(fail(std::move(rendered.error())));
    auto& [measured, bytes] = *rendered;

    auto facts = render::facts(bytes);
    if (!facts) co_return std::unexpected(fail(std::move(facts.error())));

    quarn_json::Object lineage_request;
    lineage_request.emplace("semitones", checked->semitones);
    lineage_request.emplace("tempoPct", checked->tempo_pct);
    lineage_request.emplace("keepFormant", checked->keep_formant);
    quarn_library::lineage::TrackLineage lineage;
    lineage.parent_id = request.track_id;
    lineage.operation = "key-tempo";
    lineage.source_sha256 = std::move(*prepared->digest);
    lineage.request = quarn_json::Value(std::move(lineage_request));

    auto adding = render::add_derived(library, std::move(*prepared->source), std::move(lineage),
                                      std::move(bytes), std::move(*facts));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(fail(std::move(added.error())));
    co_return KeyTempoResult{added->id,         added->file_path,
                             measured.bpm,      std::move(measured.key),
                             request.semitones, request.tempo_pct};
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    return registry.register_serialize("media:stretch",
                                       [handle = deps.track_library](CallContext, Args args) {
                                           return call(handle, std::move(args));
                                       });
}

} // namespace quarn_core::wiring::media_stretch
