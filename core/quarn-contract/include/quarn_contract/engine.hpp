#pragma once
// The solver a synthesis model samples with (the "solver" of the generation settings).
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <string_view>

namespace quarn_contract::engine {

enum class EngineSolver : std::uint8_t { Euler, Sde, Dpm3m, Stork4 };

} // namespace quarn_contract::engine

template <> struct quarn_json::EnumTags<quarn_contract::engine::EngineSolver> {
    static constexpr std::array<std::string_view, 4> tags{"euler", "sde", "dpm3m", "stork4"};
};

namespace quarn_contract::engine {

// The solver's text outside JSON: its tag.
inline std::string_view display(EngineSolver solver) {
    return quarn_json::tag_of(solver);
}

} // namespace quarn_contract::engine
