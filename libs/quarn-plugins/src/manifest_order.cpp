#include "quarn_plugins/manifest_order.hpp"

#include "quarn_storage/ordered.hpp"

namespace quarn_plugins::manifest_order {

quarn_json::Value in_order(const quarn_json::Value& t, const quarn_json::Value& v) {
    if (t.is_array() && v.is_array() && t.get_array().size() == v.get_array().size()) {
        quarn_json::Array out;
        out.reserve(v.get_array().size());
        for (std::size_t i = 0; i < v.get_array().size(); ++i)
            out.push_back(in_order(t.get_array()[i], v.get_array()[i]));
        return quarn_json::Value(std::move(out));
    }
    if (t.is_object() && v.is_object()) {
        const auto& to = t.get_object();
        const auto& vo = v.get_object();
        quarn_json::Object out;
        out.reserve(vo.size());
        for (const auto& kv : to) {
            if (const auto* member = vo.if_contains(kv.key()))
                out.emplace(kv.key(), in_order(kv.value(), *member));
        }
        for (const auto& kv : vo) {
            if (!to.contains(kv.key())) out.emplace(kv.key(), kv.value());
        }
        return quarn_json::Value(std::move(out));
    }
    return v;
}

Result<std::string> manifest_json(const quarn_sdk::manifest::PluginManifest& manifest,
                                  const std::optional<quarn_json::Object>& catalog_object) {
    if (!catalog_object) return quarn_sdk::manifest::manifest_to_text(manifest, 2);
    const quarn_json::Value written = quarn_sdk::manifest::manifest_to_value(manifest);
    const quarn_json::Value ordered = in_order(quarn_json::Value(*catalog_object), written);
    return quarn_storage::ordered::stringify(ordered, 2);
}

} // namespace quarn_plugins::manifest_order
