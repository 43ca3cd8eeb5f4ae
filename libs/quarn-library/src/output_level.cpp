#include "quarn_library/output_level.hpp"

#include "quarn_json/number.hpp"

namespace quarn_library::output_level {

namespace {

json::Json number_or_null(const std::optional<double>& v) {
    return v ? quarn_json::json_number(*v) : json::Json(nullptr);
}

} // namespace

json::JsonMap level_fields(const OutputLevel& level) {
    json::JsonMap fields;
    fields.emplace("truePeakDbtp", number_or_null(level.true_peak_dbtp));
    fields.emplace("loudnessLufs", number_or_null(level.loudness_lufs));
    fields.emplace("gainDb", quarn_json::json_number(level.gain_db));
    return fields;
}

json::JsonMap ingest_level_fields(const Measured& outcome, log::LogSink& log) {
    if (const auto* level = std::get_if<OutputLevel>(&outcome)) return level_fields(*level);
    const std::string code = std::holds_alternative<MeasureError>(outcome)
                                 ? std::get<MeasureError>(outcome).code
                                 : std::string("measure_panicked");
    log.event(log::LogLevel::Warn, log::kOutputLevelTarget, "output level not measured",
              {{"code", json::Json(boost::json::string_view(code))}});
    return {};
}

} // namespace quarn_library::output_level
