#pragma once
// The log layer: turns every structured log event of the process into one Core log record.
// Trace events are dropped, debug events only from the program's own modules (targets beginning
// with "quarn"); an event raised while the same thread is already writing one is dropped
// rather than recursing.
#include "quarn_core/ports.hpp"
#include "quarn_core/tracing.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::log_layer {

using ports::LogLevel;

// The Core log level of an event, or none when the event is not logged.
std::optional<LogLevel> level_of(tracing::Level level, std::string_view target);

// What the layer builds for one event.
struct Fields {
    std::string message;
    ports::LogFields fields;

    // "message" sets the message (a string as is, anything else as its JSON text); any other
    // name is appended, repeats included (the logger decides which value wins).
    void put(std::string_view name, quarn_json::Value value);
};

// The JSON value of one field: non-finite numbers become null, errors their display text.
quarn_json::Value field_value(const tracing::FieldValue& value);

class LoggerLayer final : public tracing::Subscriber {
public:
    explicit LoggerLayer(std::shared_ptr<ports::LogSink> logger) : logger_(std::move(logger)) {}
    void on_event(const tracing::EventView& event) override;

private:
    std::shared_ptr<ports::LogSink> logger_;
};

} // namespace quarn_core::log_layer
