// Shared by the codec test files: one enumeration with its tags, so both files read the one type.
#pragma once

#include "quarn_json/enum_content.hpp"

#include <array>
#include <string_view>

namespace codec_test {

enum class Color { Red, Dark, Light };

} // namespace codec_test

template <> struct quarn_json::EnumTags<codec_test::Color> {
    static constexpr std::array<std::string_view, 3> tags{"red", "dark-blue", "light"};
};
