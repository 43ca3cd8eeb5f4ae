#pragma once
// The error of the built-in pipeline steps: the failing step, the class of failure and an English
// message, shown as "stage: kind: message".
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_pipeline_builtins::error {

enum class Stage : std::uint8_t { PaletteLock, GridQuantise, ChromaCut, AtlasPack, LoopPoint };

enum class Kind : std::uint8_t {
    UnsupportedInput,
    TooLarge,
    BadParams,
    PaletteEmpty,
    KeyNotFound,
    NothingLeft,
    GridNotDetected,
    AtlasOverflow,
    DuplicateFrameName,
    LoopTooShort,
    Io,
};

std::string_view stage_word(Stage stage);
std::string_view kind_word(Kind kind);

struct BuiltinError {
    std::string message;
    Stage stage = Stage::LoopPoint;
    Kind kind = Kind::UnsupportedInput;

    std::string display() const;
    bool operator==(const BuiltinError&) const = default;
};

} // namespace quarn_pipeline_builtins::error
