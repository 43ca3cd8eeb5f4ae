#pragma once
// The record codec: a record's table of fields (field(), FieldDef), the policies a record declares
// (unknown keys, the array form's short and long ends), and the reader and writer that follow from
// them (RecordCodec). Include codec.hpp, which has the entry points too.
#include "quarn_json/value_codecs.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn_json {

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
    // A predicate was given, read by the record shapes while compiling: the undefined-behaviour
    // sanitizer's null checks let no function's address be compared with null in a constant
    // expression, so this is set without a comparison.
    bool may_omit = false;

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
        f.may_omit = true;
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

// A record's table: its fields in order, `return quarn_json::Fields{field(...), ...};`. A flat
// aggregate rather than a std::tuple: g++ spent tens of milliseconds on each table's tuple
// (its constructors' constraints and deduction), over a tenth of some units' compile time.
template <std::size_t I, class F> struct FieldSlot { F def; };
template <class Indices, class... Fs> struct FieldSlots;
template <std::size_t... I, class... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    constexpr FieldSlots(const Fs&... fs) : FieldSlot<I, Fs>{fs}... {}
};
template <class... Fs> struct Fields : FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
    using FieldSlots<std::index_sequence_for<Fs...>, Fs...>::FieldSlots;
    static constexpr std::size_t size = sizeof...(Fs);
};
template <class... Fs> Fields(Fs...) -> Fields<Fs...>;

// The table's I-th field.
template <std::size_t I, class F> constexpr const F& get(const FieldSlot<I, F>& slot) {
    return slot.def;
}

// fn(each field of the table, in order).
template <class Fn, class... Fs> constexpr decltype(auto) apply(Fn&& fn, const Fields<Fs...>& fs) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
        return std::forward<Fn>(fn)(quarn_json::get<I>(fs)...);
    }
    (std::index_sequence_for<Fs...>{});
}

// The tables' fields one after another (a record whose table extends another's).
template <class... As, class... Bs>
constexpr Fields<As..., Bs...> fields_cat(const Fields<As...>& a, const Fields<Bs...>& b) {
    return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>,
                                                   std::index_sequence<J...>) {
        return Fields<As..., Bs...>{quarn_json::get<I>(a)..., quarn_json::get<J>(b)...};
    }
    (std::index_sequence_for<As...>{}, std::index_sequence_for<Bs...>{});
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
        if (!k) return std::unexpected(std::move(k).error());
        if (*k == Kind::Null) {
            if (auto s = in.scalar(); !s) return std::unexpected(std::move(s).error());
            f.ref(out).reset();
            return {};
        }
        auto v = F::codec::read(in);
        if (!v) return std::unexpected(std::move(v).error());
        f.ref(out) = M(std::move(*v));
    } else {
        auto v = F::codec::read(in);
        if (!v) return std::unexpected(std::move(v).error());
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

// A record's reader and writer. Not inline and not members, so that a record's header can declare
// them instantiated once, in its library (QUARN_JSON_EXTERN_RECORD), without instantiating the
// record's field table in every unit that includes it; the units that read or write the record
// then neither instantiate nor emit them again.
template <class T> Result<T> read_record(In& in);
template <class T> Value write_record(const T& t);

} // namespace detail

template <Record T> struct RecordCodec {
    static constexpr auto fields = T::json_fields();
    static constexpr std::size_t N = decltype(fields)::size;
    static constexpr Unknown unknown = unknown_policy<T>();
    static constexpr std::array<std::string_view, N> keys =
        []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{quarn_json::get<I>(fields).key...};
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
        ((I == idx ? (r = detail::read_field(quarn_json::get<I>(fields), in, out), true) : false) ||
         ...);
        return r;
    }

    template <std::size_t... I>
    static bool has_default_at(std::size_t idx, std::index_sequence<I...>) {
        bool d = false;
        ((I == idx ? (d = quarn_json::get<I>(fields).has_default, true) : false) || ...);
        return d;
    }

    // May the array form end before this member?
    template <std::size_t... I>
    static bool may_end_array_at(std::size_t idx, std::index_sequence<I...>) {
        bool d = false;
        if constexpr (short_array_policy<T>() == ShortArray::OptionalsAbsent) {
            ((I == idx ? (d = quarn_json::get<I>(fields).has_default &&
                              !quarn_json::get<I>(fields).array_required,
                          true)
                       : false) ||
             ...);
        } else {
            ((I == idx ? (d = quarn_json::get<I>(fields).marked_default, true) : false) || ...);
        }
        return d;
    }

    // The two forms read into a record that read_record makes, holds and returns: were each form
    // to make and return it, each of their early returns would move and destroy the whole record
    // again, most of a reader's compiled code.
    static Result<void> read_object(In& in, T& out) {
        std::bitset<(N > 0 ? N : 1)> seen;
        if (auto r = in.begin_object(); !r) return std::unexpected(std::move(r).error());
        while (true) {
            auto key = in.next_key();
            if (!key) return std::unexpected(std::move(key).error());
            if (!*key) break;
            const std::string_view k = **key;
            const std::size_t idx = index_of(k);
            if (idx < N) {
                if (seen[idx]) return std::unexpected(duplicate_field(in, k));
                seen[idx] = true;
                if (auto r = read_at(idx, in, out, std::make_index_sequence<N>{}); !r)
                    return std::unexpected(std::move(r).error());
                continue;
            }
            if constexpr (unknown == Unknown::Refuse) {
                return std::unexpected(unknown_field(in, k, keys));
            } else if constexpr (unknown == Unknown::Keep) {
                std::string owned(k);
                auto v = in.take(DuplicateKeys::LastWins);
                if (!v) return std::unexpected(std::move(v).error());
                out.extra.insert_or_assign(owned, std::move(*v));
            } else {
                if (auto r = in.skip(); !r) return std::unexpected(std::move(r).error());
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && !has_default_at(i, std::make_index_sequence<N>{}))
                return std::unexpected(missing_field(in, keys[i]));
        }
        return {};
    }

    static Result<void> read_array(In& in, T& out) {
        if (auto r = in.begin_array(); !r) return std::unexpected(std::move(r).error());
        bool ended = false;
        for (std::size_t i = 0; i < N; ++i) {
            if (!ended) {
                auto more = in.next_element();
                if (!more) return std::unexpected(std::move(more).error());
                ended = !*more;
            }
            if (!ended) {
                if (auto r = read_at(i, in, out, std::make_index_sequence<N>{}); !r)
                    return std::unexpected(std::move(r).error());
            } else if (!may_end_array_at(i, std::make_index_sequence<N>{})) {
                return std::unexpected(short_array(in, i, struct_expectation(T::json_name, N)));
            }
        }
        if (!ended) {
            auto more = in.next_element();
            if (!more) return std::unexpected(std::move(more).error());
            if (*more) {
                if (long_array_policy<T>() == LongArray::TrailingCharacters && in.from_text())
                    return std::unexpected(in.peek_error("trailing characters"));
                return std::unexpected(long_array(in, N));
            }
        }
        return {};
    }

    static Result<T> read(In& in) { return detail::read_record<T>(in); }
    static Value write(const T& t) { return detail::write_record<T>(t); }
};

template <class T> Result<T> detail::read_record(In& in) {
    using C = RecordCodec<T>;
    auto k = in.peek();
    if (!k) return std::unexpected(std::move(k).error());
    const bool object = *k == Kind::Object;
    if (!object && !(*k == Kind::Array && positional_form<T>()))
        return std::unexpected(
            wrong_type(in, *k, std::string("struct ") + std::string(T::json_name)));
    T out{};
    if (auto r = object ? C::read_object(in, out) : C::read_array(in, out); !r)
        return std::unexpected(std::move(r).error());
    if constexpr (requires(const T& t) {
                      { T::json_check(t) } -> std::same_as<std::optional<std::string>>;
                  }) {
        if (auto problem = T::json_check(out))
            return std::unexpected(in.error(std::move(*problem)));
    }
    return out;
}

template <class T> Value detail::write_record(const T& t) {
    using C = RecordCodec<T>;
    Object o;
    o.reserve(C::N);
    quarn_json::apply([&](const auto&... f) { (detail::write_field(f, t, o), ...); }, C::fields);
    if constexpr (C::unknown == Unknown::Keep) {
        for (const auto& kv : t.extra) {
            if (!o.contains(kv.key())) o.emplace(kv.key(), renderer_copy(kv.value()));
        }
    }
    return Value(std::move(o));
}

template <Record T> struct Codec<T> : RecordCodec<T> {};

} // namespace quarn_json

// In a record's header, after the record (at global scope): its reader and writer are those its
// library instantiates with QUARN_JSON_RECORD_CODEC(T) in one of its sources. For records read and
// written by RecordCodec only (not by a codec of their own), and worth it for a record that several
// units read or write: the library compiles both optimised, about five times the cost of a copy in
// an unoptimised test unit, so a record only its tests use is better left to them.
#define QUARN_JSON_EXTERN_RECORD(T)                                                                \
    extern template quarn_json::Result<T> quarn_json::detail::read_record<T>(quarn_json::In&);     \
    extern template quarn_json::Value quarn_json::detail::write_record<T>(const T&)
#define QUARN_JSON_RECORD_CODEC(T)                                                                 \
    template quarn_json::Result<T> quarn_json::detail::read_record<T>(quarn_json::In&);            \
    template quarn_json::Value quarn_json::detail::write_record<T>(const T&)
