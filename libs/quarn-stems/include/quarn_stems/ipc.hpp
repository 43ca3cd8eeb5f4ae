#pragma once
// How the Core's stems channels read their arguments.
#include "quarn_json/value.hpp"
#include "quarn_stems/store.hpp"

#include <string>

namespace quarn_stems::ipc {

inline constexpr std::size_t kMaxTextUnits = 128;

// Never refuses: a "backend" that is not exactly "auto", "gpu" or "cpu" is no change; a
// "defaultProvider" text is cut to 128 UTF-16 units, any other present value clears it; a value
// that is not an object is the empty patch.
store::SettingsPatch stem_settings_patch(const quarn_json::Value& value);

// A text argument cut to 128 UTF-16 units at a character boundary; any other value gives "".
std::string stem_text(const quarn_json::Value& value);

} // namespace quarn_stems::ipc
