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
// order; members are taken in document order and converted when met; a known key given twice is
// refused; after the last member the first missing required key is reported. Unknown keys are
// skipped, refused or kept in an `extra` object, as the record declares (`json_unknown`).
// Optional members (std::optional) read a missing key and null alike as absent and are left out
// when written, unless the field says null.
#include "quarn_json/error.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/value.hpp"
#include "quarn_json/writer.hpp"

#include <array>
#include <bitset>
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

// The "value found" of a wrong-type error: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Scalar& s);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string name_list(std::span<const std::string_view> names);

Error missing_field(const In& in, std::string_view key);
Error duplicate_field(const In& in, std::string_view key);
Error unknown_field(const In& in, std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(const In& in, std::string_view tag, std::span<const std::string_view> expected);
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
template <class T, class Enable = void>
struct Codec;

template <class T>
concept HasCodec = requires(In& in, const T& t) {
    { Codec<T>::read(in) } -> std::same_as<Result<T>>;
    { Codec<T>::write(t) } -> std::same_as<Value>;
};

template <>
struct Codec<bool> {
    static Result<bool> read(In& in);
    static Value write(bool b) { return Value(b); }
};

template <>
struct Codec<std::string> {
    static Result<std::string> read(In& in);
    static Value write(const std::string& s) { return Value(boost::json::string_view(s)); }
};

// Doubles read any JSON number and are written as the renderer writes them (json_number).
template <>
struct Codec<double> {
    static Result<double> read(In& in);
    static Value write(double d) { return json_number(d); }
};

namespace detail {
void finite_constant_required(); // not constexpr: reaching it in a constant evaluation fails
} // namespace detail

// A double that is never NaN or infinite. Records whose readers require a number hold it in this
// type, so whatever is built writes and reads back (the writer prints a non-finite value as null,
// which such a reader refuses). Constants convert at compile time; a computed value goes through
// `make` (refused when not finite) or `clamped`.
class Finite {
public:
    constexpr Finite() = default;
    consteval Finite(double v) : v_(v) {
        if (!(v - v == 0)) detail::finite_constant_required();
    }
    static std::optional<Finite> make(double v);
    // v limited to [lo, hi], NaN giving lo; lo and hi are finite and lo <= hi.
    static Finite clamped(double v, double lo, double hi);

    constexpr double value() const { return v_; }
    constexpr operator double() const { return v_; }

private:
    double v_ = 0;
};

// Reads any JSON number (a non-finite double, possible only in a value built in code, is
// refused); writes json_number.
template <>
struct Codec<Finite> {
    static Result<Finite> read(In& in);
    static Value write(Finite f) { return json_number(f.value()); }
};

namespace detail {
Result<std::uint64_t> read_unsigned(In& in, std::uint64_t max, std::string_view width);
Result<std::int64_t> read_signed(In& in, std::int64_t min, std::int64_t max, std::string_view width);
template <class T>
constexpr std::string_view int_width() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}
} // namespace detail

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
    static Result<T> read(In& in) {
        if constexpr (std::is_unsigned_v<T>) {
            auto r = detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::int_width<T>());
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
        if constexpr (std::is_unsigned_v<T>) return Value(static_cast<std::uint64_t>(v));
        else return make_signed(static_cast<std::int64_t>(v));
    }
};

// Any JSON value; repeated keys inside it keep the last value (in the first one's place).
template <>
struct Codec<Value> {
    static Result<Value> read(In& in) { return in.take(DuplicateKeys::LastWins); }
    static Value write(const Value& v) { return v; }
};

template <>
struct Codec<Object> {
    static Result<Object> read(In& in);
    static Value write(const Object& o) { return Value(o); }
};

template <class T>
struct Codec<std::vector<T>> {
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
        for (const auto& e : v) a.push_back(Codec<T>::write(e));
        return Value(std::move(a));
    }
};

// A nullable value: null reads as absent (used inside arrays and by optional fields).
template <class T>
struct Codec<std::optional<T>> {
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
    static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
};

// ---- Enumerations ----------------------------------------------------------------------------
// An enumeration whose values are 0..N-1 declares its tags:
//   template <> struct quarn_json::EnumTags<Platform> {
//       static constexpr std::array<std::string_view, 2> tags{"android", "ios"};
//   };
// It is written as its tag; read from the tag or from an object with exactly one member whose
// key is a tag and whose value is null.
template <class E>
struct EnumTags;

template <class E>
concept TaggedEnum = std::is_enum_v<E> && requires { EnumTags<E>::tags; };

Result<std::size_t> read_enum_index(In& in, std::span<const std::string_view> tags);

template <TaggedEnum E>
struct Codec<E> {
    static Result<E> read(In& in) {
        auto i = read_enum_index(in, EnumTags<E>::tags);
        if (!i) return std::unexpected(i.error());
        return static_cast<E>(*i);
    }
    static Value write(E e) { return Value(boost::json::string_view(tag(e))); }
    static std::string_view tag(E e) { return EnumTags<E>::tags[static_cast<std::size_t>(e)]; }
};

template <TaggedEnum E>
std::string_view tag_of(E e) {
    return Codec<E>::tag(e);
}

// The member whose tag is exactly `text` (case-sensitive, no trimming), if any.
template <TaggedEnum E>
std::optional<E> from_tag(std::string_view text) {
    const auto& tags = EnumTags<E>::tags;
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (tags[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// ---- Maps ------------------------------------------------------------------------------------
// An object read into an ordered map and written in the map's order: text keys in ascending byte
// order, enumeration keys (which must be tags) in declaration order. A key given twice keeps its
// last value.
template <class K, class V>
    requires(std::is_same_v<K, std::string> || TaggedEnum<K>)
struct Codec<std::map<K, V>> {
    static Result<std::map<K, V>> read(In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k != Kind::Object) return std::unexpected(wrong_type(in, *k, "a map"));
        if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
        std::map<K, V> out;
        while (true) {
            auto key = in.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            K owned{};
            if constexpr (std::is_same_v<K, std::string>) {
                owned = std::string(**key);
            } else {
                auto e = from_tag<K>(**key);
                if (!e) return std::unexpected(unknown_variant(in, **key, EnumTags<K>::tags));
                owned = *e;
            }
            auto v = Codec<V>::read(in);
            if (!v) return std::unexpected(v.error());
            out.insert_or_assign(std::move(owned), std::move(*v));
        }
        return out;
    }
    static Value write(const std::map<K, V>& m) {
        Object o;
        o.reserve(m.size());
        for (const auto& [key, v] : m) {
            if constexpr (std::is_same_v<K, std::string>) o.emplace(key, Codec<V>::write(v));
            else o.emplace(tag_of(key), Codec<V>::write(v));
        }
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

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class Record, class Member, class C>
struct FieldDef {
    using record_type = Record;
    using member_type = Member;
    using codec = C;
    static constexpr bool optional = is_optional<Member>::value;

    std::string_view key;
    Member Record::*member;
    bool has_default = optional; // absence leaves the member as constructed
    bool marked_default = false; // .defaulted() was asked for (see ShortArray)
    bool write_null = false;     // optional members: write null instead of leaving the key out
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
    // Leave the key out when the predicate holds (e.g. an empty list).
    constexpr FieldDef omit_when(bool (*pred)(const Member&)) const {
        FieldDef f = *this;
        f.omit = pred;
        return f;
    }
    constexpr bool required() const { return !has_default; }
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

template <class T>
concept Record = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

template <class T>
constexpr Unknown unknown_policy() {
    if constexpr (requires { T::json_unknown; }) return T::json_unknown;
    else return Unknown::Skip;
}

template <class T>
constexpr ShortArray short_array_policy() {
    if constexpr (requires { T::json_short_array; }) return T::json_short_array;
    else return ShortArray::OptionalsAbsent;
}

// Values of `extra` are written with every number as the renderer would write it.
Value renderer_copy(const Value& v);

namespace detail {

template <class F, class T>
Result<void> read_field(const F& f, In& in, T& out) {
    using M = typename F::member_type;
    if constexpr (F::optional) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        if (*k == Kind::Null) {
            if (auto s = in.scalar(); !s) return std::unexpected(s.error());
            (out.*f.member).reset();
            return {};
        }
        auto v = F::codec::read(in);
        if (!v) return std::unexpected(v.error());
        (out.*f.member) = M(std::move(*v));
    } else {
        auto v = F::codec::read(in);
        if (!v) return std::unexpected(v.error());
        (out.*f.member) = std::move(*v);
    }
    return {};
}

template <class F, class T>
void write_field(const F& f, const T& in, Object& o) {
    const auto& m = in.*f.member;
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

template <Record T>
struct RecordCodec {
    static constexpr auto fields = T::json_fields();
    static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
    static constexpr Unknown unknown = unknown_policy<T>();
    static constexpr std::array<std::string_view, N> keys = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{std::get<I>(fields).key...};
    }(std::make_index_sequence<N>{});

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
    static bool may_end_at(std::size_t idx, std::index_sequence<I...>) {
        if constexpr (short_array_policy<T>() == ShortArray::OptionalsAbsent) {
            return has_default_at(idx, std::index_sequence<I...>{});
        } else {
            bool d = false;
            ((I == idx ? (d = std::get<I>(fields).marked_default, true) : false) || ...);
            return d;
        }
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
            } else if (!may_end_at(i, std::make_index_sequence<N>{})) {
                return std::unexpected(short_array(in, i, struct_expectation(T::json_name, N)));
            }
        }
        if (!ended) {
            auto more = in.next_element();
            if (!more) return std::unexpected(more.error());
            if (*more) return std::unexpected(long_array(in, N));
        }
        return out;
    }

    static Result<T> read(In& in) {
        auto k = in.peek();
        if (!k) return std::unexpected(k.error());
        Result<T> r = [&]() -> Result<T> {
            if (*k == Kind::Object) return read_object(in);
            if (*k == Kind::Array && unknown != Unknown::Keep) return read_array(in);
            return std::unexpected(wrong_type(in, *k, std::string("struct ") + std::string(T::json_name)));
        }();
        if constexpr (requires(const T& t) { { T::json_check(t) } -> std::same_as<std::optional<std::string>>; }) {
            if (r) {
                if (auto problem = T::json_check(*r)) return std::unexpected(in.error(std::move(*problem)));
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

template <Record T>
struct Codec<T> : RecordCodec<T> {};

// ---- Entry points ----------------------------------------------------------------------------

template <class T>
Result<T> read(In& in) {
    return Codec<T>::read(in);
}

// Reads T from JSON text: errors end with " at line L column C".
template <class T>
Result<T> from_text(std::string_view text, TextOptions options = {}) {
    TextIn in(text, options);
    auto r = Codec<T>::read(in);
    if (!r) return r;
    if (auto f = in.finish(); !f) return std::unexpected(f.error());
    return r;
}

// Reads T from an already parsed value: errors carry no position.
template <class T>
Result<T> from_value(const Value& v) {
    ValueIn in(v);
    return Codec<T>::read(in);
}

template <class T>
Value to_value(const T& t) {
    return Codec<T>::write(t);
}

template <class T>
std::string to_text(const T& t, WriteOptions options = {}) {
    return to_string(Codec<T>::write(t), options);
}

} // namespace quarn_json
