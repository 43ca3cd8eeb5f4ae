#pragma once
// The JSON shape of a record as its writer produces it, read off its field table: for each key in
// order, whether the writer may leave it out, whether it may write null, and what kind of value
// it writes. Other declarations of the same records (the renderer's TypeScript types) are held
// against it, so the field table stays the one place a record is declared.
//
//   Value one = quarn_json::record_shape<Claim>();
//   auto all = quarn_json::record_shapes<Claim, Other>();   // and every record they contain
//
// A record's shape:  {"name": json_name, "otherKeys": <keeps unknown members in `extra`>,
//                     "fields": [<field>...]}
// A field:           {"key": "...", "absent": <may be left out>, "null": <may be null>, <type>}
//   "absent": an optional member not written as null, or a field with an omit predicate;
//   "null": an optional member written as null when absent. (A plain double that is not finite is
//   also written as null, by the renderer's number rule; that is a property of the number, not of
//   the field, and is not marked. Finite numbers never are.)
// A type:            "kind" one of
//   "string"   a text; a tagged enumeration adds "tags": [...]
//   "number", "boolean"
//   "array"    "element": {["null": true,] <type>}
//   "object"   "name": the record's json_name, or "map" with "value": {["null": true,] <type>}
//              (and "keys": [...] when the keys are an enumeration's tags)
//   "unknown"  any JSON value, or a codec whose output cannot be seen from its type
//
// Include it only where shapes are built (tests): it instantiates every table it is given.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <algorithm>
#include <array>
#include <concepts>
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

// A field codec other than Codec<X> is described as "unknown", unless it declares that it writes
// what Codec<X> writes:
//   template <> struct quarn_json::WritesLike<MyCodec> { using type = X; };
template <class C> struct WritesLike {};

namespace shape_detail {

// A record written by the record codec (not by a codec of its own).
template <class T>
concept TableRecord = Record<T> && std::is_base_of_v<RecordCodec<T>, Codec<T>>;

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V> struct is_map<std::map<K, V>> : std::true_type {};

// The type a field's codec writes, when it can be seen: X for Codec<X> and for codecs that
// declare WritesLike; void otherwise.
template <class C> struct written_type { using type = void; };
template <class X> struct written_type<Codec<X>> { using type = X; };
template <class C>
requires requires {
    typename WritesLike<C>::type;
}
struct written_type<C> {
    using type = typename WritesLike<C>::type;
};

// The records met while describing, by json_name. A record is entered as null while its own
// shape is being built, so a record that contains itself ends the walk.
struct Collector {
    Object records;
    std::optional<Error> clash;
};

template <Record T> Value record_shape(Collector* c);

inline Array tag_list(std::span<const std::string_view> tags) {
    Array a;
    for (const auto tag : tags)
        a.emplace_back(boost::json::string_view(tag));
    return a;
}

// Appends T's kind and its details to `out`; true when T itself may be written as null.
template <class T> bool add_type(Object& out, Collector* c);

// A nested type: {"null": true} first when it may be null, then its kind.
template <class T> Value nested_type(Collector* c) {
    Object inner;
    const bool nullable = add_type<T>(inner, c);
    Object o;
    if (nullable) o.emplace("null", true);
    for (auto& kv : inner)
        o.emplace(kv.key(), std::move(kv.value()));
    return Value(std::move(o));
}

// Enters the record named `name` whose shape `shape` builds. Not a template, so that each record
// costs the compiler one small function rather than a copy of this walk.
inline void collect_named(Collector& c, std::string_view json_name, Value (*shape)(Collector*)) {
    const boost::json::string_view name(json_name);
    if (const Value* held = c.records.if_contains(name)) {
        if (held->is_null()) return; // being described further up
        if (*held != shape(nullptr) && !c.clash) {
            c.clash = Error{"two records named " + debug_string(json_name) +
                            " describe different shapes"};
        }
        return;
    }
    c.records.emplace(name, nullptr);
    Value described = shape(&c);
    c.records[name] = std::move(described);
}

template <Record T> void collect(Collector& c) {
    collect_named(c, T::json_name, &record_shape<T>);
}

template <class T> bool add_type(Object& out, Collector* c) {
    if constexpr (std::same_as<T, bool>) {
        out.emplace("kind", "boolean");
    } else if constexpr (std::same_as<T, std::string>) {
        out.emplace("kind", "string");
    } else if constexpr (std::is_arithmetic_v<T> || std::same_as<T, Finite>) {
        out.emplace("kind", "number");
    } else if constexpr (TaggedEnum<T>) {
        out.emplace("kind", "string");
        out.emplace("tags", tag_list(EnumTags<T>::tags));
    } else if constexpr (is_optional<T>::value) {
        add_type<typename T::value_type>(out, c);
        return true;
    } else if constexpr (is_vector<T>::value) {
        out.emplace("kind", "array");
        out.emplace("element", nested_type<typename T::value_type>(c));
    } else if constexpr (is_map<T>::value) {
        out.emplace("kind", "object");
        out.emplace("name", "map");
        if constexpr (TaggedEnum<typename T::key_type>)
            out.emplace("keys", tag_list(EnumTags<typename T::key_type>::tags));
        out.emplace("value", nested_type<typename T::mapped_type>(c));
    } else if constexpr (std::same_as<T, Object>) {
        out.emplace("kind", "object");
        out.emplace("name", "map");
        out.emplace("value", Object{{"kind", "unknown"}});
    } else if constexpr (TableRecord<T>) {
        out.emplace("kind", "object");
        out.emplace("name", boost::json::string_view(T::json_name));
        if (c) collect<T>(*c);
    } else {
        // A JSON value, or a type with a codec of its own (a variant, an untagged union).
        out.emplace("kind", "unknown");
    }
    return false;
}

// What the walk needs of one field, read off the table while compiling: per record that is data,
// where a function per field took most of the test's compile time.
struct FieldInfo {
    std::string_view key;
    bool absent;                      // may be left out
    bool null;                        // written as null when absent
    bool (*add)(Object&, Collector*); // add_type of what its codec writes; none when unseen
};

template <class F> constexpr FieldInfo field_info(const F& f) {
    using Written = typename written_type<typename F::codec>::type;
    bool (*add)(Object&, Collector*) = nullptr;
    if constexpr (!std::is_void_v<Written>) add = &add_type<Written>;
    return FieldInfo{f.key, (F::optional && !f.write_null) || f.may_omit,
                     F::optional && f.write_null, add};
}

inline Value field_shape(const FieldInfo& f, Collector* c) {
    Object type;
    bool nullable = false;
    if (f.add)
        nullable = f.add(type, c);
    else
        type.emplace("kind", "unknown");
    Object o;
    o.emplace("key", boost::json::string_view(f.key));
    o.emplace("absent", f.absent);
    o.emplace("null", f.null || nullable);
    for (auto& kv : type)
        o.emplace(kv.key(), std::move(kv.value()));
    return Value(std::move(o));
}

inline Value record_value(std::string_view name, bool keeps_unknown,
                          std::span<const FieldInfo> infos, Collector* c) {
    Array fields;
    for (const auto& f : infos)
        fields.push_back(field_shape(f, c));
    Object o;
    o.emplace("name", boost::json::string_view(name));
    o.emplace("otherKeys", keeps_unknown);
    o.emplace("fields", std::move(fields));
    return Value(std::move(o));
}

template <Record T> Value record_shape(Collector* c) {
    static constexpr auto infos = quarn_json::apply(
        [](const auto&... f) { return std::array<FieldInfo, sizeof...(f)>{field_info(f)...}; },
        T::json_fields());
    return record_value(T::json_name, unknown_policy<T>() == Unknown::Keep, infos, c);
}

} // namespace shape_detail

// T's shape; records inside it are named, not described.
template <Record T> Value record_shape() {
    return shape_detail::record_shape<T>(nullptr);
}

// The shapes of the given records and of every record they contain, keyed by json_name in byte
// order. Two different records under one name are refused.
template <Record... Ts> Result<Object> record_shapes() {
    shape_detail::Collector c;
    (shape_detail::collect<Ts>(c), ...);
    if (c.clash) return std::unexpected(std::move(*c.clash));
    std::vector<std::string> names;
    names.reserve(c.records.size());
    for (const auto& kv : c.records)
        names.emplace_back(kv.key());
    std::ranges::sort(names);
    Object sorted;
    sorted.reserve(names.size());
    for (const auto& name : names)
        sorted.emplace(name, std::move(c.records[name]));
    return sorted;
}

} // namespace quarn_json
