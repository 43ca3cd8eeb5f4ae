#include "quarn_pipeline_builtins/error.hpp"

#include <array>

namespace quarn_pipeline_builtins::error {

namespace {
constexpr std::array<std::string_view, 5> kStages{"palette-lock", "grid-quantise", "chroma-cut",
                                                  "atlas-pack", "loop-point"};
constexpr std::array<std::string_view, 11> kKinds{"unsupported-input",
                                                  "too-large",
                                                  "bad-params",
                                                  "palette-empty",
                                                  "key-not-found",
                                                  "nothing-left",
                                                  "grid-not-detected",
                                                  "atlas-overflow",
                                                  "duplicate-frame-name",
                                                  "loop-too-short",
                                                  "io"};
} // namespace

std::string_view stage_word(Stage stage) {
    return kStages[static_cast<std::size_t>(stage)];
}

std::string_view kind_word(Kind kind) {
    return kKinds[static_cast<std::size_t>(kind)];
}

std::string BuiltinError::display() const {
    std::string out(stage_word(stage));
    out += ": ";
    out += kind_word(kind);
    out += ": ";
    out += message;
    return out;
}

} // namespace quarn_pipeline_builtins::error
