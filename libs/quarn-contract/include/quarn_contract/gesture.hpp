#pragma once
// The native gesture kinds: the words the Core's gesture broker plans a ticket for and the shell
// performs ("kind" in the shell routes and the bridge). Declared once here, for the broker's side
// and the shell's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_contract::gesture {

// In the broker's order; the names below follow it.
enum class Kind : std::uint8_t {
    PickFolder,
    PickFile,
    SaveFile,
    Confirm,
    Reveal,
    Drag,
    OpenUrl,
    Relaunch,
    QuitInstall,
};
inline constexpr std::array<std::string_view, 9> kKindNames{
    "pick-folder", "pick-file", "save-file", "confirm",     "reveal",
    "drag",        "open-url",  "relaunch",  "quit-install"};
inline constexpr std::size_t kKindCount = kKindNames.size();

constexpr std::string_view kind_name(Kind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// The kind of an exact name; none for anything else (names are case-sensitive).
constexpr std::optional<Kind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == name) return static_cast<Kind>(i);
    return std::nullopt;
}

} // namespace quarn_contract::gesture
