#pragma once
// Installed skin packs as the renderer receives them ("skins:list"): each usable skin's
// descriptor (theme, tokens, parent) and its extra style sheet with remote imports removed.
// Never fails: packs that cannot be read are skipped (and logged when their descriptor or style
// sheet is the problem).
#include "quarn_contract/contract.hpp"
#include "quarn_plugins/paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_plugins::installed_skins {

inline constexpr std::size_t kMaxCssUtf16 = 65'536;
inline constexpr std::string_view kImportReplacement = "/* remote import stripped */";

// The file at `rel` beneath `dir` (resolved with install::within, opened without following
// links) as UTF-8 text; none on any failure.
std::optional<std::string> read_within(const std::filesystem::path& dir, std::string_view rel);

// Cut to 65,536 UTF-16 code units (between characters), then every "@import ... ;" (any letter
// case, across lines) replaced by "/* remote import stripped */".
std::string sanitize_extras_css(std::string_view css);

std::vector<quarn_contract::contract::InstalledSkin> read_installed_skins(const PluginStore& store);

} // namespace quarn_plugins::installed_skins
