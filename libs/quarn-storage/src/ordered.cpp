#include "quarn_storage/ordered.hpp"

#include <algorithm>

namespace quarn_storage::ordered {

void merge_into(Object& map, const Object& fresh, std::span<const std::string_view> known_keys) {
    for (std::string_view key : known_keys) {
        if (!fresh.contains(key)) map.stable_erase(key); // erase() would move the last member
    }
    for (const auto& kv : fresh) {
        if (auto* existing = map.if_contains(kv.key()))
            *existing = kv.value();
        else
            map.emplace(kv.key(), kv.value());
    }
}

std::string stringify(const Value& value, unsigned indent) {
    return quarn_json::to_string(value,
                                 quarn_json::WriteOptions{indent, quarn_json::NumberStyle::Js});
}

void write(std::string& out, const Value& value, unsigned indent, unsigned depth) {
    quarn_json::append_value(out, value,
                             quarn_json::WriteOptions{indent, quarn_json::NumberStyle::Js}, depth);
}

void write_object(std::string& out, const Object& object, unsigned indent, unsigned depth) {
    quarn_json::append_object(out, object,
                              quarn_json::WriteOptions{indent, quarn_json::NumberStyle::Js}, depth);
}

} // namespace quarn_storage::ordered
