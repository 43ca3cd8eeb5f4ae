#include "quarn_processors/builtin/detect.hpp"

#include "quarn_processors/builtin/aubio_tempo.hpp"
#include "quarn_processors/builtin/decode.hpp"
#include "quarn_processors/builtin/dsp.hpp"
#include "quarn_processors/builtin/key.hpp"
#include "quarn_processors/builtin/music_tempo.hpp"

#include <cmath>

namespace quarn_processors::builtin::detect {

using errors::ProcessorError;
using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;

errors::Result<ProcessorResultValue> ported_tempo(std::string_view name,
                                                  errors::Result<double> tempo) {
    if (!tempo) return std::unexpected(tempo.error());
    const double bpm = *tempo;
    if (!std::isfinite(bpm) || bpm < 1 || bpm > 1000)
        return std::unexpected(
            ProcessorError::message(std::string(name) + " returned an out-of-range tempo"));
    quarn_contract::sdk_types::BpmDetectionValueV1 value;
    value.schema_version = 1;
    value.bpm = quarn_json::Finite::or_zero(bpm);
    return ProcessorResultValue{std::move(value)};
}

errors::Result<ProcessorResultValue> run_builtin_detector(std::string_view provider_id,
                                                          ProcessorAnalysisCapability capability,
                                                          std::span<const float> samples,
                                                          double rate) {
    if (provider_id == "vx.quarn.builtin.essentia")
        return std::unexpected(ProcessorError::message(
            "Essentia is not in this build: its only implementation (essentia.js) is AGPL-3.0, "
            "which the Quarn core does not ship. Choose Quarn DSP for key detection."));
    if (provider_id == "vx.quarn.builtin.dsp") {
        if (capability == ProcessorAnalysisCapability::BpmDetect) {
            auto v = dsp::detect_bpm(samples, rate);
            if (!v) return std::unexpected(v.error());
            return ProcessorResultValue{std::move(*v)};
        }
        auto v = key::detect_key(samples, rate);
        if (!v) return std::unexpected(v.error());
        return ProcessorResultValue{std::move(*v)};
    }
    if (capability == ProcessorAnalysisCapability::BpmDetect) {
        if (provider_id == "vx.quarn.builtin.aubio")
            return ported_tempo("aubio", aubio_tempo::aubio_bpm(samples, rate));
        if (provider_id == "vx.quarn.builtin.musictempo")
            return ported_tempo("MusicTempo", music_tempo::music_tempo_bpm(samples));
    }
    return std::unexpected(ProcessorError::message("built-in provider " + std::string(provider_id) +
                                                   " does not support " +
                                                   std::string(quarn_json::tag_of(capability))));
}

std::expected<quarn_json::Value, ProcessorErrorV1>
WorkerDetector::detect(const std::string& provider_id, const std::string& audio_path,
                       const std::vector<ProcessorAnalysisCapability>& capabilities) const {
    const auto failed = [](const ProcessorError& e) {
        return std::unexpected(ProcessorErrorV1{"detector_failed", e.display(), false});
    };
    auto audio = decode::decode_wav_mono(audio_path);
    if (!audio) return failed(audio.error());
    quarn_json::Array results;
    for (const auto capability : capabilities) {
        auto value = run_builtin_detector(provider_id, capability, audio->samples,
                                          static_cast<double>(decode::kRate));
        if (!value) return failed(value.error());
        results.push_back(quarn_json::to_value(*value));
    }
    return quarn_json::Value(std::move(results));
}

} // namespace quarn_processors::builtin::detect
