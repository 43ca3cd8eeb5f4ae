#pragma once
// From a built-in provider and a capability to one detector, and the detector that the host's
// built-in clients run: decode the track's WAV file once, run each capability's detector.
#include "quarn_processors/builtin/client.hpp"

namespace quarn_processors::builtin::detect {

// A ported detector's bare tempo as a result value (no confidence, no alternatives). One outside
// 1..1000 BPM, or not finite, is refused as "<name> returned an out-of-range tempo" rather than
// shown as a track's tempo; the detector's own error passes through.
errors::Result<quarn_contract::processors::ProcessorResultValue>
ported_tempo(std::string_view name, errors::Result<double> tempo);

errors::Result<quarn_contract::processors::ProcessorResultValue>
run_builtin_detector(std::string_view provider_id,
                     quarn_contract::sdk_types::ProcessorAnalysisCapability capability,
                     std::span<const float> samples, double rate);

class WorkerDetector final : public client::BuiltinDetector {
public:
    std::expected<quarn_json::Value, quarn_contract::sdk_types::ProcessorErrorV1>
    detect(const std::string& provider_id, const std::string& audio_path,
           const std::vector<quarn_contract::sdk_types::ProcessorAnalysisCapability>& capabilities)
        const override;
};

} // namespace quarn_processors::builtin::detect
