#pragma once
// Documents whose byte form stays stable across rewrites: a record remembers the object it was
// read from, so keys keep their places and keys this version does not know survive; whole
// documents are printed exactly as the renderer's JSON.stringify would print them.
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

#include <string>

namespace quarn_storage::ordered {

using quarn_json::Object;
using quarn_json::Value;

inline constexpr std::string_view kNotAnObject = "Ordered<T>: T must serialize to a JSON object";

// Merges a freshly written record into the stored object: keys the record no longer writes are
// removed, written keys replace their values in place, new keys are appended in the record's
// order, and keys the record does not know stay where they are.
void merge_into(Object& map, const Object& fresh, std::span<const std::string_view> known_keys);

template <quarn_json::Record T> struct Ordered {
    Object map;
    T value;

    // From a stored object: `map` is the object unchanged, `value` is read from a copy of it.
    static quarn_json::Result<Ordered> load(const Object& stored) {
        Value copy(stored);
        auto v = quarn_json::from_value<T>(copy);
        if (!v) return std::unexpected(v.error());
        return Ordered{stored, std::move(*v)};
    }

    // The merged object, which also becomes the new `map`.
    quarn_json::Result<Object> to_map() {
        Value fresh = quarn_json::Codec<T>::write(value);
        if (!fresh.is_object())
            return std::unexpected(quarn_json::Error{std::string(kNotAnObject)});
        merge_into(map, fresh.get_object(), quarn_json::RecordCodec<T>::keys);
        return map;
    }
};

// JSON.stringify(value, null, indent): no trailing newline; 0 means compact.
std::string stringify(const Value& value, unsigned indent);
void write(std::string& out, const Value& value, unsigned indent, unsigned depth);
void write_object(std::string& out, const Object& object, unsigned indent, unsigned depth);

} // namespace quarn_storage::ordered
