#pragma once
// The name of a track derived from another one: "Night drive (extended)".
#include <string>
#include <string_view>

namespace quarn_library::lineage_name {

// The parent's name without its hidden controls (quarn_contract::unicode::without_hidden_controls)
// and trimmed of Unicode White_Space ("Untitled" when empty), " (", the operation
// trimmed the same way ("derived" when empty, "stem-mix" as "stem mix", "extend" as "extended"),
// and ")".
std::string derived_track_name(std::string_view parent_name, std::string_view operation);

} // namespace quarn_library::lineage_name
