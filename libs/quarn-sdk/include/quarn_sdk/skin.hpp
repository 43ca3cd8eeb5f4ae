#pragma once
// An installed skin as the renderer receives it, and the design tokens a skin may set.
//
// The record is the application contract's `InstalledSkin`: parse_skin_descriptor_at reads a
// skin descriptor with the pack format's own rules (the "theme" word only as a string) and fills
// that record, which is written with quarn_json::to_value.
#include "quarn_contract/contract.hpp"

#include <array>
#include <string_view>

namespace quarn_sdk::skin {

using quarn_contract::contract::InstalledSkin;
using quarn_contract::contract::SkinTheme;

// Token name to value, kept (and written) in byte order of the name.
using TokenMap = decltype(InstalledSkin::tokens);

// The 60 tokens of the skin contract, in contract order.
extern const std::array<std::string_view, 60> kSkinTokens;
bool is_skin_token(std::string_view name);

} // namespace quarn_sdk::skin
