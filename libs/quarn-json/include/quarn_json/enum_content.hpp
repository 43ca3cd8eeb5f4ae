#pragma once
// Enumerations read from buffered content, where a name or a position may stand for a variant.
#include "quarn_json/codec.hpp"

namespace quarn_json {

// An enum inside buffered content (a value first read as generic JSON, then matched against
// record shapes): the variant's name as a text, or its position as an unsigned integer. Another
// name is an unknown variant; another position "invalid value: integer `N`, expected variant
// index 0 <= i < K"; any other value an invalid type, "expected variant identifier".
Result<std::size_t> read_enum_content_index(In& in, std::span<const std::string_view> tags);

template <TaggedEnum E> Result<E> read_enum_content(In& in) {
    auto i = read_enum_content_index(in, EnumTags<E>::tags);
    if (!i) return std::unexpected(i.error());
    return static_cast<E>(*i);
}

} // namespace quarn_json
