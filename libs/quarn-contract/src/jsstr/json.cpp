#include "quarn_contract/jsstr/json.hpp"

#include "quarn_json/codec.hpp"

namespace quarn_contract::jsstr {

// The record codec writes kept members with the same copy; one implementation serves both.
quarn_json::Value js_json_value(const quarn_json::Value& v) {
    return quarn_json::renderer_copy(v);
}

quarn_json::Object js_json_map(const quarn_json::Object& m) {
    quarn_json::Object out;
    out.reserve(m.size());
    for (const auto& member : m)
        out.emplace(member.key(), quarn_json::renderer_copy(member.value()));
    return out;
}

} // namespace quarn_contract::jsstr
