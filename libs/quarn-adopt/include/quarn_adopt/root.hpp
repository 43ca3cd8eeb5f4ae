#pragma once
// The folders a backed-up file can belong to: the classic profile, the heavy data root, and the
// three folders that environment variables move out of the profile.
#include "quarn_json/codec.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn_adopt {

enum class Root : std::uint8_t { P, H, Tracks, Plugins, Adapters };

inline bool is_override(Root root) {
    return root == Root::Tracks || root == Root::Plugins || root == Root::Adapters;
}

} // namespace quarn_adopt

template <> struct quarn_json::EnumTags<quarn_adopt::Root> {
    static constexpr std::array<std::string_view, 5> tags{"P", "H", "Tracks", "Plugins",
                                                          "Adapters"};
};
