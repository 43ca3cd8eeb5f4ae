#pragma once
// The version order the renderer uses, result for result, so the Core and the renderer never
// disagree about which version is newer. It never fails: malformed texts give a fixed result.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_plugins::semver {

// Build metadata (from the first "+") dropped; then core and pre-release split at the first "-".
// No "-" gives no pre-release, which differs from an empty one ("1.0.0-").
std::pair<std::string, std::optional<std::string>> split_precedence(std::string_view version);

// Negative when `left` orders first, 0 when equal, positive after; NaN when a core piece is not a
// number (neither negative nor non-negative for callers' sign tests). Core pieces are converted
// with the renderer's Number(), only the first three count, and the difference of the first
// pieces that differ is returned (1.0.10 against 1.0.2 gives 8).
double compare_semver_js(std::string_view left, std::string_view right);

} // namespace quarn_plugins::semver
