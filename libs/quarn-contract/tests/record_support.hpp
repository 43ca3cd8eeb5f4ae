#pragma once
// Helpers shared by the record tests: read from text or from a parsed value, and compare
// the written form.
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace record_test {

inline quarn_json::Value parsed(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
    return v ? *v : quarn_json::Value();
}

// Reads T from a parsed value (no position in errors).
template <class T> quarn_json::Result<T> from_json(std::string_view text) {
    return quarn_json::from_value<T>(parsed(text));
}

// The error message of reading T from a parsed value, or "" when the read succeeds.
template <class T> std::string value_error(std::string_view text) {
    auto r = from_json<T>(text);
    return r ? std::string() : r.error().display();
}

// The displayed error of reading T from text, or "" when the read succeeds.
template <class T> std::string text_error(std::string_view text) {
    auto r = quarn_json::from_text<T>(text);
    return r ? std::string() : r.error().display();
}

// Reads T from text and writes it again.
template <class T> std::string rewritten(std::string_view text) {
    auto r = quarn_json::from_text<T>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    return r ? quarn_json::to_text(*r) : std::string();
}

} // namespace record_test
