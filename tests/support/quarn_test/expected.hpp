#pragma once
// ASSERT_OK / EXPECT_OK: a std::expected holds a value; on failure the message is the error's
// display text, so a broken test says what went wrong instead of "false".
#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace quarn_test {

// The text a person reads for an error value: its display() where it has one, else the text
// itself, an error code's message, or what it prints as.
template <class E> std::string error_text(const E& error) {
    if constexpr (requires { error.display(); }) {
        return std::string(error.display());
    } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
        return std::string(std::string_view(error));
    } else if constexpr (std::is_same_v<E, std::error_code>) {
        return error.message();
    } else if constexpr (requires(std::ostream & out) { out << error; }) {
        std::ostringstream out;
        out << error;
        return out.str();
    } else {
        return ::testing::PrintToString(error);
    }
}

template <class T, class E>
::testing::AssertionResult holds_value(const char* expression, const std::expected<T, E>& result) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << expression << " holds an error: " << error_text(result.error());
}

} // namespace quarn_test

#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::quarn_test::holds_value, expression)
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::quarn_test::holds_value, expression)
