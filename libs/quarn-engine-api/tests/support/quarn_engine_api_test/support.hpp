#pragma once
// Helpers of the engine-api tests: JSON from text, edits of one member by path, and fixtures of a
// valid operation, descriptor and recipe that the tests damage one member at a time.
#include "quarn_json/reader.hpp"
#include "quarn_json/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_api::testing {

using quarn_json::Value;

inline Value json(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
    return v ? *v : Value();
}

// `v` with the member at `pointer` ("inputs/0/maxRanges": numbers index lists) replaced by the
// JSON `text`, or removed when `text` is nullopt. A missing last member is added at the end (for a
// list: the index just past its end).
Value edit(Value v, std::string_view pointer, std::optional<std::string_view> text);

// Repeats `c` n times.
inline std::string repeat(std::string_view c, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += c;
    return out;
}

// A JSON string literal of the text (no escaping needed for the tests' texts).
inline std::string jstr(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// One declared operation that passes every rule; profiles: "studio".
extern const char* const kOperation;
// A descriptor holding kOperation and a cover operation; phases "lm", "synth".
std::string descriptor_text();
// A recipe for the descriptor's music.generate that passes the reader and the check.
extern const char* const kRecipe;

} // namespace quarn_engine_api::testing
