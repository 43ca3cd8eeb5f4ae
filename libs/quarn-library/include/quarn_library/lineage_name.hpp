#pragma once
// The name of a track derived from another one: "Night drive (extended)".
#include <string>
#include <string_view>

namespace quarn_library::lineage_name {

// The parent's name cleaned by the one rule of names (quarn_contract::names::cleaned: no hidden
// character, trimmed; "Untitled" when empty), " (", the operation trimmed of Unicode White_Space
// ("derived" when empty, "stem-mix" as "stem mix", "extend" as "extended"), and ")". A long
// parent's name is cut so that the whole keeps to the one cap (names::kMaxUnits).
std::string derived_track_name(std::string_view parent_name, std::string_view operation);

} // namespace quarn_library::lineage_name
