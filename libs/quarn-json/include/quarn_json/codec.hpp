#pragma once
// The record codec: a record is one table of fields, and its reader and writer follow from it.
//
//   struct Claim {
//       std::string code;
//       std::optional<std::string> note;
//       static constexpr std::string_view json_name = "Claim";
//       static constexpr auto json_fields() {
//           using quarn_json::field;
//           return std::tuple{field("code", &Claim::code), field("note", &Claim::note)};
//       }
//   };
//   auto claim = quarn_json::from_text<Claim>(text);   // or from_value(v) / read<Claim>(in)
//   Value v = quarn_json::to_value(*claim);
//
// Reading rules: a record is read from an object, or from an array of its values in declaration
// order (`json_long_array` chooses how surplus values are refused); members are taken in document
// order and converted when met; a known key given twice is refused; after the last member the first
// missing required key is reported. Unknown keys are skipped, refused or kept in an `extra` object,
// as the record declares (`json_unknown`). Optional members (std::optional) read a missing key and
// null alike as absent and are left out when written, unless the field says null.
#include "quarn_json/error.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"

#include <array>
#include <bitset>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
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

// ---- Records ---------------------------------------------------------------------------------

enum class Unknown : std::uint8_t {
    Skip,   // other keys are skipped with their values
    Refuse, // other keys are refused with the unknown-key error
    Keep,   // other keys are kept in the record's `extra` object (no array form)
};

// What an array form that ends early gives the optional members not marked `.defaulted()`
// (declared by a record as `json_short_array`).
enum class ShortArray : std::uint8_t {
    OptionalsAbsent, // they read as absent
    DefaultsOnly,    // they must be given (null for absent): only `.defaulted()` members may end
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct optional_inner { using type = T; };
template <class T> struct optional_inner<std::optional<T>> { using type = T; };

// A member reached through a chain of member pointers, for records whose JSON object is flat
// while the struct nests (a stored entry holding a view's keys beside its own).
template <class R, class P> constexpr auto& follow_members(R& r, P p) {
    return r.*p;
}
template <class R, class P, class... Ps> constexpr auto& follow_members(R& r, P p, Ps... ps) {
    return follow_members(r.*p, ps...);
}

template <class... Ptrs> struct MemberPath {
    std::tuple<Ptrs...> ptrs;
    template <class R> constexpr auto& get(R& r) const {
        return std::apply(
            [&r](auto... p) -> auto& { return follow_members(r, p...); }, ptrs);
    }
};

template <class Record, class Member, class C, class Access = Member Record::*> struct FieldDef {
    using record_type = Record;
    using member_type = Member;
    using codec = C;
    static constexpr bool optional = is_optional<Member>::value;

    std::string_view key;
    Access member;               // a member pointer, or a MemberPath into a nested struct
    bool has_default = optional; // absence leaves the member as constructed
    bool marked_default = false; // .defaulted() was asked for (see ShortArray)
    bool write_null = false;     // optional members: write null instead of leaving the key out
    bool array_required = false; // array form: the place must be filled (see required_in_array)
    bool (*omit)(const Member&) = nullptr;

    // Absent key: keep the member's default value instead of refusing the record.
    constexpr FieldDef defaulted() const {
        FieldDef f = *this;
        f.has_default = true;
        f.marked_default = true;
        return f;
    }
    // Absent optional value: written as null.
    constexpr FieldDef null_when_absent() const {
        FieldDef f = *this;
        f.write_null = true;
        return f;
    }
    // An optional member whose key may be missing from the object form but whose place must be
    // filled (null allowed) in the array form.
    constexpr FieldDef required_in_array() const {
        FieldDef f = *this;
        f.array_required = true;
        return f;
    }
    // Leave the key out when the predicate holds (e.g. an empty list).
    constexpr FieldDef omit_when(bool (*pred)(const Member&)) const {
        FieldDef f = *this;
        f.omit = pred;
        return f;
    }
    constexpr bool required() const { return !has_default; }

    constexpr Member& ref(Record& r) const {
        if constexpr (std::is_member_object_pointer_v<Access>)
            return r.*member;
        else
            return member.get(r);
    }
    constexpr const Member& ref(const Record& r) const {
        if constexpr (std::is_member_object_pointer_v<Access>)
            return r.*member;
        else
            return member.get(r);
    }
};

// field("key", &T::member) uses Codec<Member>; field<MyCodec>("key", &T::member) another codec
// (for optional members the codec reads and writes the inner value).
template <class C = void, class Record, class Member>
constexpr auto field(std::string_view key, Member Record::*member) {
    if constexpr (std::is_void_v<C>) {
        if constexpr (is_optional<Member>::value)
            return FieldDef<Record, Member, Codec<typename Member::value_type>>{key, member};
        else
            return FieldDef<Record, Member, Codec<Member>>{key, member};
    } else {
        return FieldDef<Record, Member, C>{key, member};
    }
}

template <class P> struct member_pointer_traits;
template <class M, class C> struct member_pointer_traits<M C::*> { using member = M; };

// field("key", &Outer::inner, &Inner::member): the nested member written as a key of the outer
// object; any depth of nesting.
template <class C = void, class Record, class Mid, class... Rest>
requires(sizeof...(Rest) >= 1) constexpr auto field(std::string_view key, Mid Record::*first,
                                                    Rest... rest) {
    using Last = std::tuple_element_t<sizeof...(Rest) - 1, std::tuple<Rest...>>;
    using Member = typename member_pointer_traits<Last>::member;
    using Path = MemberPath<Mid Record::*, Rest...>;
    using Inner = typename optional_inner<Member>::type;
    using Used = std::conditional_t<std::is_void_v<C>, Codec<Inner>, C>;
    return FieldDef<Record, Member, Used, Path>{key, Path{{first, rest...}}};
}

template <class T>
concept Record = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

// How the array form refuses more values than the record has fields. `Length` gives the long-array
// error ("invalid length N, expected fewer elements in array"). `TrailingCharacters` is the JSON
// text reader's own rule, kept by records that outside peers send as text: the first surplus
// value is refused with "trailing characters" (a parsed value has no text and still gets the
// long-array error).
enum class LongArray : std::uint8_t { Length, TrailingCharacters };

template <class T> constexpr LongArray long_array_policy() {
    if constexpr (requires { T::json_long_array; })
        return T::json_long_array;
    else
        return LongArray::Length;
}

template <class T> constexpr Unknown unknown_policy() {
    if constexpr (requires { T::json_unknown; })
        return T::json_unknown;
    else
        return Unknown::Skip;
}

// Whether the record also takes its positional (array) form. Records that keep other keys never
// do; a record whose reader must see a JSON object declares `json_positional = false`.
template <class T> constexpr bool positional_form() {
    constexpr bool keeps = unknown_policy<T>() == Unknown::Keep;
    if constexpr (requires { T::json_positional; })
        return T::json_positional && !keeps;
    else
        return !keeps;
}

template <class T> constexpr ShortArray short_array_policy() {
    if constexpr (requires { T::json_short_array; })
        return T::json_short_array;
    else
        return ShortArray::OptionalsAbsent;
}

// Values of `extra` are written with every number as the renderer would write it.
Value renderer_copy(const Value& v);

namespace detail {

template <class F, class T> Result<void> read_field(const F& f, In& in, T& out) {
    using M = typename F::member_type;
    if constexpr (F::optional) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k == Kind::Null) {
            if (auto s = in.scalar(); !s) return std::unexpected(s.error());
            f.ref(out).reset();
            return {};
        }
        auto v = F::codec::read(in);
        if (!v) return std::unexpected(v.error());
        f.ref(out) = M(std::move(*v));
    } else {
        auto v = F::codec::read(in);
        if (!v) return std::unexpected(v.error());
        f.ref(out) = std::move(*v);
    }
    return {};
}

template <class F, class T> void write_field(const F& f, const T& in, Object& o) {
    const auto& m = f.ref(in);
    if (f.omit && f.omit(m)) return;
    if constexpr (F::optional) {
        if (!m) {
            if (f.write_null) o.emplace(f.key, nullptr);
            return;
        }
        o.emplace(f.key, F::codec::write(*m));
    } else {
        o.emplace(f.key, F::codec::write(m));
    }
}

} // namespace detail

template <Record T> struct RecordCodec {
    static constexpr auto fields = T::json_fields();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
    static constexpr Unknown unknown = unknown_policy<T>();
    static constexpr std::array<std::string_view, N> keys =
        []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{std::get<I>(fields).key...};
    }
    (std::make_index_sequence<N>{});

    static std::size_t index_of(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i)
            if (keys[i] == key) return i;
        return N;
    }

    template <std::size_t... I>
    static Result<void> read_at(std::size_t idx, In& in, T& out, std::index_sequence<I...>) {
        Result<void> r;
        ((I == idx ? (r = detail::read_field(std::get<I>(fields), in, out), true) : false) || ...);
        return r;
    }

    template <std::size_t... I>
    static bool has_default_at(std::size_t idx, std::index_sequence<I...>) {
        bool d = false;
        ((I == idx ? (d = std::get<I>(fields).has_default, true) : false) || ...);
        return d;
    }

    // May the array form end before this member?
    template <std::size_t... I>
    static bool may_end_array_at(std::size_t idx, std::index_sequence<I...>) {
        bool d = false;
        if constexpr (short_array_policy<T>() == ShortArray::OptionalsAbsent) {
            ((I == idx
                  ? (d = std::get<I>(fields).has_default && !std::get<I>(fields).array_required,
                     true)
                  : false) ||
             ...);
        } else {
            ((I == idx ? (d = std::get<I>(fields).marked_default, true) : false) || ...);
        }
        return d;
    }

    static Result<T> read_object(In& in) {
        T out{};
        std::bitset<(N > 0 ? N : 1)> seen;
        if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
        while (true) {
            auto key = in.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            const std::string_view k = **key;
            const std::size_t idx = index_of(k);
            if (idx < N) {
                if (seen[idx]) return std::unexpected(duplicate_field(in, k));
                seen[idx] = true;
                if (auto r = read_at(idx, in, out, std::make_index_sequence<N>{}); !r)
                    return std::unexpected(r.error());
                continue;
            }
            if constexpr (unknown == Unknown::Refuse) {
                return std::unexpected(unknown_field(in, k, keys));
            } else if constexpr (unknown == Unknown::Keep) {
                std::string owned(k);
                auto v = in.take(DuplicateKeys::LastWins);
                if (!v) return std::unexpected(v.error());
                out.extra.insert_or_assign(owned, std::move(*v));
            } else {
                if (auto r = in.skip(); !r) return std::unexpected(r.error());
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && !has_default_at(i, std::make_index_sequence<N>{}))
                return std::unexpected(missing_field(in, keys[i]));
        }
        return out;
    }

    static Result<T> read_array(In& in) {
        T out{};
        if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
        bool ended = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (!ended) {
                auto more = in.next_element();
                if (!more) return std::unexpected(more.error());
                ended = !*more;
            }
            if (!ended) {
                if (auto r = read_at(i, in, out, std::make_index_sequence<N>{}); !r)
                    return std::unexpected(r.error());
            } else if (!may_end_array_at(i, std::make_index_sequence<N>{})) {
                return std::unexpected(short_array(in, i, struct_expectation(T::json_name, N)));
            }
        }
        if (!ended) {
            auto more = in.next_element();
            if (!more) return std::unexpected(more.error());
            if (*more) {
                if (long_array_policy<T>() == LongArray::TrailingCharacters && in.from_text())
                    return std::unexpected(in.peek_error("trailing characters"));
                return std::unexpected(long_array(in, N));
            }
        }
        return out;
    }

    static Result<T> read(In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        Result<T> r = [&]() -> Result<T> {
            if (*k == Kind::Object) return read_object(in);
            if (*k == Kind::Array && positional_form<T>()) return read_array(in);
            return std::unexpected(
                wrong_type(in, *k, std::string("struct ") + std::string(T::json_name)));
        }();
        if constexpr (requires(const T& t) {
                          { T::json_check(t) } -> std::same_as<std::optional<std::string>>;
                      }) {
            if (r) {
                if (auto problem = T::json_check(*r))
                    return std::unexpected(in.error(std::move(*problem)));
            }
        }
        return r;
    }

    static Value write(const T& t) {
        Object o;
        o.reserve(N);
        std::apply([&](const auto&... f) { (detail::write_field(f, t, o), ...); }, fields);
        if constexpr (unknown == Unknown::Keep) {
            for (const auto& kv : t.extra) {
                if (!o.contains(kv.key())) o.emplace(kv.key(), renderer_copy(kv.value()));
            }
        }
        return Value(std::move(o));
    }
};

template <Record T> struct Codec<T> : RecordCodec<T> {};

// ---- Entry points ----------------------------------------------------------------------------

template <class T> Result<T> read(In& in) {
    return Codec<T>::read(in);
}

// Reads T from JSON text: errors end with " at line L column C".
template <class T> Result<T> from_text(std::string_view text, TextOptions options = {}) {
    TextIn in(text, options);
    auto r = Codec<T>::read(in);
    if (!r) return r;
    if (auto f = in.finish(); !f) return std::unexpected(f.error());
    return r;
}

// Reads T from an already parsed value: errors carry no position.
template <class T> Result<T> from_value(const Value& v) {
    ValueIn in(v);
    return Codec<T>::read(in);
}

template <class T> Value to_value(const T& t) {
    return Codec<T>::write(t);
}

template <class T> std::string to_text(const T& t, WriteOptions options = {}) {
    return to_string(Codec<T>::write(t), options);
}

} // namespace quarn_json
