#include "quarn_core/wiring/track_library.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_log/log.hpp"
#include "quarn_media/observation.hpp"

#include <cmath>

namespace quarn_core::wiring::track_library {

namespace slots = quarn_core::host::slots;
namespace seams = quarn_core::host::seams;

TrackLibrary TrackLibrary::make(std::shared_ptr<quarn_library::service::Library> facade,
                                slots::Slot<seams::ProcessorHost> processor_host) {
    return TrackLibrary{std::move(facade), std::move(processor_host),
                        slots::make_slot<seams::StemService>(),
                        slots::make_slot<quarn_training::service::TrainingService>(),
                        slots::make_slot<quarn_core::host::GenerationSide>()};
}

TrackLibrary TrackLibrary::of_host(const quarn_core::host::TrackLibrary& host) {
    auto handle = make(host.library, host.processors);
    handle.stems_slot = host.stems;
    handle.training_slot = host.training;
    handle.runtime_slot = host.runtime;
    return handle;
}

std::string renderer_text(const quarn_json::Value& value) {
    return quarn_contract::jsstr::js_string(value);
}

bool truthy(const quarn_json::Value& value) {
    if (value.is_null()) return false;
    if (value.is_bool()) return value.get_bool();
    if (value.is_string()) return !value.get_string().empty();
    if (const auto number = quarn_json::number_as_double(value))
        return *number != 0 && !std::isnan(*number);
    return true; // arrays and objects, empty ones too
}

std::expected<void, std::string> observed(const quarn_contract::library::LibraryTrack& row,
                                          const quarn_json::Value& observation) {
    namespace ob = quarn_media::observation;
    auto parsed = ob::parse_media_observation(observation);
    if (!parsed) return std::unexpected(std::string(ob::display(parsed.error())));
    ob::ObservationContext context;
    context.requested_duration_sec = row.requested_duration_sec;
    context.recorded_duration_sec = row.duration_sec;
    if (row.audio) {
        context.wav_duration_sec = row.audio->duration_sec.value();
        context.sample_rate_hz = row.audio->sample_rate_hz;
    }
    auto fields = ob::media_observation_fields(row.id, context, *parsed);
    if (!fields) return std::unexpected(std::string(ob::display(fields.error())));
    quarn_log::info(kLogTarget, "browser media observed",
                    {{"fields", quarn_json::Value(ob::to_json(*fields))}});
    return {};
}

} // namespace quarn_core::wiring::track_library
