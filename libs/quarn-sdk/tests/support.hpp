#pragma once
// Fixtures and small builders for the pack format tests.
#include "quarn_json/reader.hpp"
#include "quarn_json/value.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_sdk::testing {

using quarn_json::Object;
using quarn_json::Value;

inline std::string fixture_text(std::string_view name) {
    const std::string path = std::string(QUARN_TEST_DATA_DIR) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses test JSON; a repeated key keeps the last value in the first one's place, as a parsed
// catalog does.
inline Value json(std::string_view text) {
    auto v = quarn_json::parse(text, {.duplicates = quarn_json::DuplicateKeys::LastWins});
    if (!v)
        throw std::runtime_error("bad test JSON: " + v.error().display() + " in " +
                                 std::string(text));
    return std::move(*v);
}

inline Value fixture(std::string_view name) {
    return json(fixture_text(name));
}

// The smallest valid manifest (a skin pack without files).
inline constexpr std::string_view kMinimal =
    R"({"id":"vx.quarn.test","name":"Test","version":"1.0.0","kind":"ui-pack","hostMinVersion":"0.1.0",)"
    R"("capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}})";

// kMinimal with the members of `overrides` (a JSON object text) set in place or appended, and the
// members named in `removed` taken out.
inline Value manifest_with(std::string_view overrides,
                           std::initializer_list<std::string_view> removed = {}) {
    Value base = json(kMinimal);
    Object& o = base.get_object();
    const Value changes = json(overrides);
    for (const auto& kv : changes.get_object())
        o.insert_or_assign(kv.key(), kv.value());
    for (auto name : removed)
        o.stable_erase(name);
    return base;
}

// A valid asset object with the given path, as JSON text.
inline std::string asset_json(std::string_view path, std::string_view more = "") {
    std::string out =
        R"({"path":")" + std::string(path) +
        R"(","sha256":"0f343b0931126a20f133d67c2b018a3b5ec7b2ba7a8b2a0b8e1b2c3d4e5f6a7b","bytes":1,)"
        R"("sources":[{"kind":"vendor","url":"https://x.example/a"}])";
    if (!more.empty()) out += "," + std::string(more);
    return out + "}";
}

} // namespace quarn_sdk::testing
