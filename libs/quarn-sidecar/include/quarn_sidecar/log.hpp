#pragma once
// Structured log events of the supervisor: a level, a target (the module that raised the event,
// "quarn_sidecar::supervisor"), a fixed message and named fields. The Core routes them into its
// log; tests record them. Session secrets never go into a message or a field.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_storage::logger {
class Logger;
}

namespace quarn_sidecar::log {

enum class Level : std::uint8_t { Debug, Info, Warn, Error };

using Field = std::pair<std::string, quarn_json::Value>;
using Fields = std::vector<Field>;

class LogSink {
public:
    virtual ~LogSink() = default;
    // Must not throw; may be called from any thread.
    virtual void event(Level level, std::string_view target, std::string_view message,
                       const Fields& fields) = 0;
};

// A sink that writes into the Core log, with the target as the first field "target".
std::shared_ptr<LogSink> core_log(std::shared_ptr<quarn_storage::logger::Logger> logger);

// A possibly absent sink; events given to an empty Log are dropped.
class Log {
public:
    Log() = default;
    explicit Log(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields = {}) const {
        if (sink_) sink_->event(level, target, message, fields);
    }
    void info(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Info, target, message, fields);
    }
    void warn(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Warn, target, message, fields);
    }
    void error(std::string_view target, std::string_view message, const Fields& fields = {}) const {
        event(Level::Error, target, message, fields);
    }

    const std::shared_ptr<LogSink>& sink() const noexcept { return sink_; }

private:
    std::shared_ptr<LogSink> sink_;
};

// A field whose value is an optional text or number, null when absent.
quarn_json::Value optional_text(const std::optional<std::string>& text);
quarn_json::Value optional_int(const std::optional<std::int64_t>& number);

} // namespace quarn_sidecar::log
