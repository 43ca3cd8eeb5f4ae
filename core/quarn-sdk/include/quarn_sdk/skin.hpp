#pragma once
// An installed skin as the renderer receives it (built by parse_skin_descriptor_at, written with
// quarn_json::to_value), and the design tokens a skin may set.
//
// The record is shared with the application contract; the pack format keeps its own copy of the
// definition here so that skin descriptors can be read without that library.
#include "quarn_json/codec.hpp"
#include "quarn_sdk/internal.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_sdk::skin {

enum class SkinTheme : std::uint8_t { Dark, Light };

} // namespace quarn_sdk::skin

template <> struct quarn_json::EnumTags<quarn_sdk::skin::SkinTheme> {
    static constexpr std::array<std::string_view, 2> tags{"dark", "light"};
};
template <>
struct quarn_json::Codec<quarn_sdk::skin::SkinTheme>
    : quarn_sdk::internal::Word<quarn_sdk::skin::SkinTheme> {};

namespace quarn_sdk::skin {

// Token name to value, kept in byte order of the name.
using TokenMap = std::map<std::string, std::string, std::less<>>;

// Written only: installed skins go to the renderer and are never read back.
struct TokenMapCodec {
    static quarn_json::Value write(const TokenMap& tokens);
};

struct InstalledSkin {
    std::string id;
    std::string name;
    std::string version;
    std::optional<SkinTheme> theme;
    std::optional<std::string> extends;
    TokenMap tokens;
    std::optional<std::string> css;

    bool operator==(const InstalledSkin&) const = default;

    static constexpr std::string_view json_name = "InstalledSkin";
    static constexpr auto json_fields() {
        using quarn_json::field;
        using S = InstalledSkin;
        return std::tuple{field("id", &S::id),           field("name", &S::name),
                          field("version", &S::version), field("theme", &S::theme),
                          field("extends", &S::extends), field<TokenMapCodec>("tokens", &S::tokens),
                          field("css", &S::css)};
    }
};

// The 60 tokens of the skin contract, in contract order.
extern const std::array<std::string_view, 60> kSkinTokens;
bool is_skin_token(std::string_view name);

} // namespace quarn_sdk::skin
