#include "quarn_library/sections/sidecar.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"

#include <cmath>

namespace quarn_library::sections::sidecar {

namespace {

// Consecutive starts and the last end may overshoot by this much (rounding in the analysis).
constexpr double kSlack = 0.0015;

} // namespace

bool analysis_valid(const AnalysisV1& analysis, std::string_view track_id) {
    if (analysis.schema != 2 || analysis.id != track_id) return false;
    const double duration = analysis.duration.value();
    if (!std::isfinite(duration) || duration < 0) return false;
    if (!analysis.segments) return true;
    double previous_start = 0;
    for (const auto& segment : *analysis.segments) {
        const double start = segment.start.value();
        const double end = segment.end.value();
        if (!std::isfinite(start) || !std::isfinite(end)) return false;
        if (start < previous_start - kSlack || start > end || end > duration + kSlack) return false;
        previous_start = start;
    }
    return true;
}

std::expected<std::optional<std::string>, std::string>
encode_sections_sidecar(const AnalysisV1& analysis, const AnalysisSourceIdentity& identity,
                        std::size_t max_bytes) {
    std::string text;
    try {
        quarn_json::Object doc;
        doc.emplace("kind", boost::json::string_view(kKind));
        doc.emplace("identity", quarn_json::to_value(identity));
        doc.emplace("analysis", quarn_analysis::schema::to_value(analysis));
        quarn_json::append_value(text, quarn_json::Value(std::move(doc)), {});
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    text.push_back('\n');
    if (text.size() > max_bytes) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(text)};
}

std::optional<AnalysisV1> decode_sections_sidecar(std::string_view bytes,
                                                  const ExpectedSource& expected,
                                                  std::size_t max_bytes) {
    if (bytes.size() > max_bytes) return std::nullopt;
    auto persisted = quarn_json::from_text<Persisted>(bytes);
    if (!persisted || persisted->kind != kKind) return std::nullopt;
    const auto& identity = persisted->identity;
    if (!quarn_contract::digest::is_sha256_hex(identity.sha256)) return std::nullopt;
    // Exact comparisons: a NaN never matches.
    if (!(identity.size == expected.size) || !(identity.mtime_ms == expected.mtime_ms))
        return std::nullopt;
    if (!analysis_valid(persisted->analysis, expected.track_id)) return std::nullopt;
    return std::move(persisted->analysis);
}

} // namespace quarn_library::sections::sidecar
