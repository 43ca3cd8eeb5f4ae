#pragma once
// The engine log line patterns, compiled once per process, and the two number readers the
// parser applies to their groups.
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_engine_ace::ace_log_patterns {

namespace patterns {
inline constexpr std::size_t kCount = 11;
// P0 .. P10 in the order the parser tries them; built on first use, shared read-only.
const std::array<const RE2*, kCount>& PATTERNS();
} // namespace patterns

// A decimal float after trimming Unicode white space; only finite values ("inf" and "nan" read
// but are refused).
std::optional<double> finite(std::string_view text);
// An optional "+", then ASCII digits and nothing else, within the width; overflow gives none.
std::optional<std::uint64_t> number(std::string_view text, unsigned bits);

} // namespace quarn_engine_ace::ace_log_patterns
