#include "quarn_sdk/skin.hpp"

#include <algorithm>

namespace quarn_sdk::skin {

const std::array<std::string_view, 60> kSkinTokens{
    // colours
    "color.bg.base", "color.bg.elevated", "color.bg.subtle", "color.bg.inset", "color.text.primary",
    "color.text.secondary", "color.text.muted", "color.text.inverse", "color.border.subtle",
    "color.border.default", "color.border.strong", "color.accent", "color.state.danger",
    "color.state.warning", "color.state.success", "color.state.info",
    // radii
    "radius.none", "radius.sm", "radius.md", "radius.lg", "radius.full",
    // shadows
    "shadow.sm", "shadow.md", "shadow.lg",
    // spacing
    "space.0", "space.1", "space.2", "space.3", "space.4", "space.5", "space.6", "space.8",
    "space.12",
    // font families
    "font.family.ui", "font.family.mono", "font.family.display",
    // font sizes
    "font.size.xs", "font.size.sm", "font.size.body", "font.size.md", "font.size.lg",
    "font.size.xl", "font.size.display",
    // font weights
    "font.weight.regular", "font.weight.medium", "font.weight.semibold", "font.weight.bold",
    // motion
    "motion.duration-fast", "motion.duration-base", "motion.ease-standard",
    // waveform
    "wave.fg", "wave.bg", "wave.peak", "wave.playhead",
    // stems
    "stem.vocals", "stem.drums", "stem.bass", "stem.other", "stem.guitar", "stem.piano"};

bool is_skin_token(std::string_view name) {
    return std::find(kSkinTokens.begin(), kSkinTokens.end(), name) != kSkinTokens.end();
}

} // namespace quarn_sdk::skin
