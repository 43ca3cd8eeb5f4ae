#pragma once
// Shared words of the second-generation engine protocol: the roles of an operation's outputs and
// the common generation settings an operation may honour. The controls an engine declares are in
// engine_v2/control.hpp.
#include "quarn_json/codec.hpp"

#include <cstdint>

namespace quarn_contract::engine_v2 {

enum class EngineOutputRoleV2 : std::uint8_t {
    Mix,
    Vocals,
    Accompaniment,
    Layer,
    Residual,
    Preview,
    Metadata,
};

// Each tag is the key of that setting in the generation settings (GenerateConfig).
enum class EngineCommonControlV2 : std::uint8_t { NegativePrompt, Bpm, Keyscale, TimeSignature };

} // namespace quarn_contract::engine_v2

// The text form used in messages is the tag itself (quarn_json::tag_of).
template <> struct quarn_json::EnumTags<quarn_contract::engine_v2::EngineOutputRoleV2> {
    static constexpr std::array<std::string_view, 7> tags{
        "mix", "vocals", "accompaniment", "layer", "residual", "preview", "metadata"};
};

template <> struct quarn_json::EnumTags<quarn_contract::engine_v2::EngineCommonControlV2> {
    static constexpr std::array<std::string_view, 4> tags{"negativePrompt", "bpm", "keyscale",
                                                          "timeSignature"};
};
