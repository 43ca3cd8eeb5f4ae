#pragma once
// Value codecs shared by the pack format's records.
#include "quarn_json/codec.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_sdk::internal {

// A word of one of the pack format's enumerations. Only a JSON string names a word: the one-key
// map form that other records' enumerations accept is a type error here.
template <quarn_json::TaggedEnum E> struct Word {
    static quarn_json::Result<E> read(quarn_json::In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k != quarn_json::Kind::String)
            return std::unexpected(quarn_json::wrong_type(in, *k, "string or map"));
        auto i = quarn_json::read_enum_index(in, quarn_json::EnumTags<E>::tags);
        if (!i) return std::unexpected(i.error());
        return static_cast<E>(*i);
    }
    static quarn_json::Value write(E e) {
        return quarn_json::Value(boost::json::string_view(tag(e)));
    }
    static std::string_view tag(E e) {
        return quarn_json::EnumTags<E>::tags[static_cast<std::size_t>(e)];
    }
};

// The whole number 0..255 of an engine section's "protocolVersion": any JSON number whose value
// is integral and in range (2, 2.0 and -0.0 pass); otherwise "<n> is not a whole number from 0 to
// 255", <n> printed as the document gave it (256, -1, 2.5, 256.0, 1e16). Written as an integer.
struct WholeU8 {
    static quarn_json::Result<std::uint8_t> read(quarn_json::In& in);
    static quarn_json::Value write(std::uint8_t v) {
        return quarn_json::Value(static_cast<std::uint64_t>(v));
    }
};

// The same rule on a parsed value.
quarn_json::Result<std::uint8_t> de_whole_u8(const quarn_json::Value& v);

// A free-form JSON object ("configSchema"): kept as read, written member by member in stored
// order with every number, at any depth, printed by the renderer's number rule.
struct JsJsonObject {
    static quarn_json::Result<quarn_json::Object> read(quarn_json::In& in) {
        return quarn_json::Codec<quarn_json::Object>::read(in);
    }
    static quarn_json::Value write(const quarn_json::Object& o) { return ser_js_json_object(o); }
    static quarn_json::Value ser_js_json_object(const quarn_json::Object& o);
};

} // namespace quarn_sdk::internal
