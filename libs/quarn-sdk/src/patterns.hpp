#pragma once
// The validators' compiled patterns, built once on first use and shared read-only.
#include <string_view>

namespace quarn_sdk::detail {

enum class Pattern { PluginId, Semver, Sha256, SpdxLike, Revision, HttpsNoSpace };

// Whole-text match of `text` against the pattern.
bool matches(Pattern pattern, std::string_view text);

} // namespace quarn_sdk::detail
