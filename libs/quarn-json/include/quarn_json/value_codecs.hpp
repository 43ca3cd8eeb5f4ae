#pragma once
// The codecs of values that are not records: the error texts every codec shares, the codec of
// each scalar, of lists and nullable values, of tagged enumerations and of maps. Records build on
// these (record_codec.hpp); include codec.hpp, which has both and the entry points.
#include "quarn_json/error.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn_json {

// ---- Error texts -------------------------------------------------------------------------

// The "value found" of a wrong-type error: "unit value" (or "null", as `null_word` says),
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Scalar& s, NullWord null_word = NullWord::Unit);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string name_list(std::span<const std::string_view> names);

// The debug form of a text in messages: in double quotes, with the quotation mark, the backslash,
// tab, carriage return, line feed and NUL escaped (\", \\, \t, \r, \n, \0) and every other
// control character (U+0001-U+001F, U+007F-U+009F) as \u{hex}; everything else, malformed bytes
// included, as it is. A text with a line break gives a one-line message. Wrong-type errors quote
// strings with it; record checks that name a text in their messages use it too.
void append_debug_string(std::string& out, std::string_view s);
std::string debug_string(std::string_view s);

Error missing_field(const In& in, std::string_view key);
Error duplicate_field(const In& in, std::string_view key);
Error unknown_field(const In& in, std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(const In& in, std::string_view tag,
                      std::span<const std::string_view> expected);
Error short_array(const In& in, std::size_t position, std::string_view expectation);
// Reads the rest of the array to count it: "invalid length <n>, expected fewer elements in array".
Error long_array(In& in, std::size_t read_so_far);

// The wrong-type error for the next value. A scalar is consumed first, so that a text position
// points after it; an array or object is not.
Error wrong_type(In& in, Kind found, std::string_view expectation);

// "struct Name with N elements" ("1 element" for one field).
std::string struct_expectation(std::string_view name, std::size_t fields);

// ---- Codecs ----------------------------------------------------------------------------------
// Codec<T>::read(In&) reads one value; Codec<T>::write(const T&) builds its JSON value.
template <class T, class Enable = void> struct Codec;

template <class T>
concept HasCodec = requires(In& in, const T& t) {
    { Codec<T>::read(in) } -> std::same_as<Result<T>>;
    { Codec<T>::write(t) } -> std::same_as<Value>;
};

template <> struct Codec<bool> {
    static Result<bool> read(In& in);
    static Value write(bool b) { return Value(b); }
};

template <> struct Codec<std::string> {
    static Result<std::string> read(In& in);
    static Value write(const std::string& s) { return Value(boost::json::string_view(s)); }
};

// Doubles read any JSON number and are written as the renderer writes them (json_number).
template <> struct Codec<double> {
    static Result<double> read(In& in);
    static Value write(double d) { return json_number(d); }
};

namespace detail {
Result<std::uint64_t> read_unsigned(In& in, std::uint64_t max, std::string_view width);
Result<std::int64_t> read_signed(In& in, std::int64_t min, std::int64_t max,
                                 std::string_view width);
template <class T> constexpr std::string_view int_width() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}
} // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
    static Result<T> read(In& in) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r =
                detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::int_width<T>());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        } else {
            auto r = detail::read_signed(in, std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), detail::int_width<T>());
            if (!r) return std::unexpected(r.error());
            return static_cast<T>(*r);
        }
    }
    static Value write(T v) {
        if constexpr (std::is_unsigned_v<T>)
            return Value(static_cast<std::uint64_t>(v));
        else
            return make_signed(static_cast<std::int64_t>(v));
    }
};

// Any JSON value; repeated keys inside it keep the last value (in the first one's place).
template <> struct Codec<Value> {
    static Result<Value> read(In& in) { return in.take(DuplicateKeys::LastWins); }
    static Value write(const Value& v) { return v; }
};

template <> struct Codec<Object> {
    static Result<Object> read(In& in);
    static Value write(const Object& o) { return Value(o); }
};

template <class T> struct Codec<std::vector<T>> {
    static Result<std::vector<T>> read(In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k != Kind::Array) return std::unexpected(wrong_type(in, *k, "a sequence"));
        if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
        std::vector<T> out;
        while (true) {
            auto more = in.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto e = Codec<T>::read(in);
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
        }
        return out;
    }
    static Value write(const std::vector<T>& v) {
        Array a;
        a.reserve(v.size());
        for (const auto& e : v)
            a.push_back(Codec<T>::write(e));
        return Value(std::move(a));
    }
};

// A nullable value: null reads as absent (used inside arrays and by optional fields).
template <class T> struct Codec<std::optional<T>> {
    static Result<std::optional<T>> read(In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k == Kind::Null) {
            if (auto s = in.scalar(); !s) return std::unexpected(s.error());
            return std::optional<T>{};
        }
        auto v = Codec<T>::read(in);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{std::move(*v)};
    }
    static Value write(const std::optional<T>& v) {
        return v ? Codec<T>::write(*v) : Value(nullptr);
    }
};

// ---- Enumerations ----------------------------------------------------------------------------
// An enumeration whose values are 0..N-1 declares its tags:
//   template <> struct quarn_json::EnumTags<Platform> {
//       static constexpr std::array<std::string_view, 2> tags{"android", "ios"};
//   };
// It is written as its tag; read from the tag or from an object with exactly one member whose
// key is a tag and whose value is null.
template <class E> struct EnumTags;

template <class E>
concept TaggedEnum = std::is_enum_v<E> && requires {
    EnumTags<E>::tags;
};

Result<std::size_t> read_enum_index(In& in, std::span<const std::string_view> tags);

template <TaggedEnum E> struct Codec<E> {
    static Result<E> read(In& in) {
        auto i = read_enum_index(in, EnumTags<E>::tags);
        if (!i) return std::unexpected(i.error());
        return static_cast<E>(*i);
    }
    static Value write(E e) { return Value(boost::json::string_view(tag(e))); }
    static std::string_view tag(E e) { return EnumTags<E>::tags[static_cast<std::size_t>(e)]; }
};

template <TaggedEnum E> std::string_view tag_of(E e) {
    return Codec<E>::tag(e);
}

// The member whose tag is exactly `text` (case-sensitive, no trimming), if any.
template <TaggedEnum E> std::optional<E> from_tag(std::string_view text) {
    const auto& tags = EnumTags<E>::tags;
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// ---- Maps ------------------------------------------------------------------------------------
// A JSON object read as a map from member name to value: keys are texts, or the tags of an
// enumeration (an unknown tag gets the unknown-variant error). Unlike a record's keys, a name given
// twice is not refused: the later value replaces the earlier (update feeds rely on this). Written
// in key order: byte order of texts, declaration order of tags.
template <class K>
concept MapKey = std::same_as<K, std::string> || TaggedEnum<K>;

namespace detail {

template <MapKey K> Result<K> read_map_key(In& in, std::string_view name) {
    if constexpr (std::same_as<K, std::string>) {
        return std::string(name);
    } else {
        for (std::size_t i = 0; i < EnumTags<K>::tags.size(); ++i)
            if (EnumTags<K>::tags[i] == name) return static_cast<K>(i);
        return std::unexpected(unknown_variant(in, name, EnumTags<K>::tags));
    }
}

template <MapKey K> std::string_view map_key_text(const K& k) {
    if constexpr (std::same_as<K, std::string>)
        return k;
    else
        return tag_of(k);
}

} // namespace detail

template <MapKey K, class V> struct Codec<std::map<K, V>> {
    static Result<std::map<K, V>> read(In& in) {
        auto kind = in.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != Kind::Object) return std::unexpected(wrong_type(in, *kind, "a map"));
        if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
        std::map<K, V> out;
        while (true) {
            auto name = in.next_key();
            if (!name) return std::unexpected(name.error());
            if (!*name) break;
            auto key = detail::read_map_key<K>(in, **name);
            if (!key) return std::unexpected(key.error());
            auto v = Codec<V>::read(in);
            if (!v) return std::unexpected(v.error());
            out.insert_or_assign(std::move(*key), std::move(*v));
        }
        return out;
    }
    static Value write(const std::map<K, V>& m) {
        Object o;
        o.reserve(m.size());
        for (const auto& [k, v] : m)
            o.emplace(detail::map_key_text(k), Codec<V>::write(v));
        return Value(std::move(o));
    }
};

} // namespace quarn_json
