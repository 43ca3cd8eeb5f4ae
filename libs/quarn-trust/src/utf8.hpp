#pragma once
// UTF-8 decoding with replacement. Not installed.
#include <string>
#include <string_view>

namespace quarn_trust::detail {

// The text with every maximal invalid subpart replaced by U+FFFD (the Unicode recommendation,
// which is also what the HTTP layer's text decoding does).
std::string utf8_lossy(std::string_view bytes);

} // namespace quarn_trust::detail
