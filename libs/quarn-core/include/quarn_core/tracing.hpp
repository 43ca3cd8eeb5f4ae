#pragma once
// The Core's way of raising log events into the process-wide sink (quarn_log), with field values
// given as plain C++ values: numbers, flags, texts, error texts and debug renderings.
//
//   tracing::warn("quarn_core::server", "refused request: host is not allowed",
//                 {{"path", std::string(path)}});
//
// Never put tokens, keys or claim secrets into a message or a field.
#include "quarn_log/log.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_core::tracing {

using quarn_log::Level;

// An error value, recorded by its own display text.
struct ErrorText {
    std::string text;
};
// Any other value, recorded by its debug rendering.
struct DebugText {
    std::string text;
};

using FieldValue =
    std::variant<double, std::int64_t, std::uint64_t, bool, std::string, ErrorText, DebugText>;

struct Field {
    std::string_view name;
    FieldValue value;
};

// The JSON value of one field: non-finite numbers become null, errors their display text.
quarn_json::Value field_value(const FieldValue& value);

// Raises an event with the message and the fields in order.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// Raises an event whose fields are given whole: the field "message" is the message (a text as
// is, any other value as its JSON text; none: empty), every other field is kept in order.
void emit_fields(Level level, std::string_view target, std::span<const Field> fields);

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}

} // namespace quarn_core::tracing
