#pragma once
// Progress items read from the first-generation engine's log lines.
#include "quarn_json/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_engine_ace::progress {

enum class GenPhase : std::uint8_t { Plan, Codes, Load, Diffuse, Decode, Finish };
enum class MetricName : std::uint8_t { Lm, Diffuse, Decode };

} // namespace quarn_engine_ace::progress

template <> struct quarn_json::EnumTags<quarn_engine_ace::progress::GenPhase> {
    static constexpr std::array<std::string_view, 6> tags{"plan",    "codes",  "load",
                                                          "diffuse", "decode", "finish"};
};
template <> struct quarn_json::EnumTags<quarn_engine_ace::progress::MetricName> {
    static constexpr std::array<std::string_view, 3> tags{"lm", "diffuse", "decode"};
};

namespace quarn_engine_ace::progress {

inline constexpr std::string_view kProgressTopic = "generation.progress";

// The song plan the language model wrote; members appear only when present.
struct GenPlan {
    std::optional<std::string> caption;
    std::optional<double> bpm;
    std::optional<std::string> keyscale;
    std::optional<std::string> time_signature;
    std::optional<double> duration_sec;

    bool any() const { return caption || bpm || keyscale || time_signature || duration_sec; }
    quarn_json::Value to_json() const;
    bool operator==(const GenPlan&) const = default;
};

struct Step {
    double t = 0;
    std::uint32_t step = 0;
    std::uint32_t total = 0;
    bool operator==(const Step&) const = default;
};
struct Codes {
    std::uint64_t count = 0;
    bool operator==(const Codes&) const = default;
};
struct LatentFrames {
    std::uint64_t count = 0;
    bool operator==(const LatentFrames&) const = default;
};
struct Metric {
    MetricName name = MetricName::Lm;
    double ms = 0;
    bool operator==(const Metric&) const = default;
};

// One progress item, variants in this order: phase, plan, codes, step, latent frames, metric.
using GenerationProgress = std::variant<GenPhase, GenPlan, Codes, Step, LatentFrames, Metric>;

struct GenerationProgressEvent {
    std::string job_id;
    GenerationProgress progress;
    std::string_view topic = kProgressTopic;
    bool operator==(const GenerationProgressEvent&) const = default;
};

} // namespace quarn_engine_ace::progress
