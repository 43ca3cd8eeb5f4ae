#pragma once
// The engine setup recommended for the user's machine, and the hardware words that the
// recommendation, the hardware report and the planner share.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::recommend {

using quarn_json::field;

// The machine class a recommendation is made for.
enum class TierId : std::uint8_t {
    Nvidia12,
    Nvidia8,
    NvidiaSmall,
    MacLarge,
    MacSmall,
    Vulkan8,
    Cpu,
    Unsupported,
};

// The compute back-end of an engine build.
enum class SetupBackend : std::uint8_t { Cuda, Vulkan, Metal, Cpu };

// Maker of a graphics processor; Other for every maker not named.
enum class GpuVendor : std::uint8_t { Nvidia, Apple, Amd, Intel, Other };

// A graphics acceleration interface a pack asset can target; there is none for the processor.
enum class Accelerator : std::uint8_t { Cuda, Vulkan, Metal };

} // namespace quarn_contract::recommend

template <> struct quarn_json::EnumTags<quarn_contract::recommend::TierId> {
    static constexpr std::array<std::string_view, 8> tags{"nvidia-12", "nvidia-8",   "nvidia-small",
                                                          "mac-large", "mac-small",  "vulkan-8",
                                                          "cpu",       "unsupported"};
};
template <> struct quarn_json::EnumTags<quarn_contract::recommend::SetupBackend> {
    static constexpr std::array<std::string_view, 4> tags{"cuda", "vulkan", "metal", "cpu"};
};
template <> struct quarn_json::EnumTags<quarn_contract::recommend::GpuVendor> {
    static constexpr std::array<std::string_view, 5> tags{"nvidia", "apple", "amd", "intel",
                                                          "other"};
};
template <> struct quarn_json::EnumTags<quarn_contract::recommend::Accelerator> {
    static constexpr std::array<std::string_view, 3> tags{"cuda", "vulkan", "metal"};
};

namespace quarn_contract::recommend {

// One installable setup.
struct SetupChoice {
    std::string engine_id;
    std::string model;
    std::string quantization;
    SetupBackend backend = SetupBackend::Cpu;
    std::optional<std::string> stems_id;
    std::optional<double> seconds_per_30; // null when absent or not finite
    bool measured = false;
    bool licence_notice = false;

    static constexpr std::string_view json_name = "SetupChoice";
    template <class = void> static constexpr auto json_fields() {
        using S = SetupChoice;
        return quarn_json::Fields{field("engineId", &S::engine_id),
                                  field("model", &S::model),
                                  field("quantization", &S::quantization),
                                  field("backend", &S::backend),
                                  field("stemsId", &S::stems_id).null_when_absent(),
                                  field("secondsPer30", &S::seconds_per_30).null_when_absent(),
                                  field("measured", &S::measured),
                                  field("licenceNotice", &S::licence_notice)};
    }
};

struct Recommendation {
    TierId tier = TierId::Cpu;
    std::string headline;
    std::string reason;
    std::optional<SetupChoice> choice;     // null when this computer cannot make songs
    std::vector<SetupChoice> alternatives; // in the recommender's order; may be empty

    static constexpr std::string_view json_name = "Recommendation";
    template <class = void> static constexpr auto json_fields() {
        using R = Recommendation;
        return quarn_json::Fields{field("tier", &R::tier), field("headline", &R::headline),
                                  field("reason", &R::reason),
                                  field("choice", &R::choice).null_when_absent(),
                                  field("alternatives", &R::alternatives)};
    }
};

} // namespace quarn_contract::recommend

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::recommend::SetupChoice);
QUARN_JSON_EXTERN_RECORD(quarn_contract::recommend::Recommendation);
