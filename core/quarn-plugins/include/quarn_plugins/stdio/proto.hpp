#pragma once
// The stdio tool plug-in protocol (one JSON object per line): the answer to "hello", the first
// request after the plug-in's process starts. The caller then checks that it names the
// manifest's plug-in identifier and protocol 1.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_plugins::stdio::proto {

// Read from the answer's result value; other members are skipped. Never written by the Core.
struct Hello {
    std::string plugin_id;
    std::string version;
    std::uint64_t protocol = 0;
    std::vector<std::string> verbs; // missing: empty; null refused

    bool operator==(const Hello&) const = default;

    static constexpr std::string_view json_name = "Hello";
    static constexpr auto json_fields() {
        using quarn_json::field;
        return std::tuple{field("plugin_id", &Hello::plugin_id), field("version", &Hello::version),
                          field("protocol", &Hello::protocol),
                          field("verbs", &Hello::verbs).defaulted()};
    }
};

quarn_json::Result<Hello> read_hello(const quarn_json::Value& result);

} // namespace quarn_plugins::stdio::proto
