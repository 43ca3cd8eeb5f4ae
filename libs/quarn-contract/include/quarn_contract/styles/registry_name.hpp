#pragma once
// The name under which the generation engine sees a style adapter: a short, lower-case,
// file-name-safe slug of the style's display name, "-", and a short piece of a second text of the
// same style (its key), so the engine's names stay stable whatever the user typed.
#include <string>
#include <string_view>

namespace quarn_contract::styles {

// The display name lower-cased by the full Unicode rules (root locale), reduced to ASCII
// letters and digits with each run of other characters between two kept ones as one "-";
// "style" when nothing is left; cut to 40 characters. Then "-" and the longest prefix of the key
// of at most 8 UTF-16 code units.
std::string style_registry_name(std::string_view display_name, std::string_view key);

} // namespace quarn_contract::styles
