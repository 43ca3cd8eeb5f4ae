#pragma once
// The library's structured log events: a level, the module that logs (its target), a fixed
// message and fields. The Core writes them to its log; tests record them.
#include "quarn_storage/logger.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::log {

using quarn_storage::logger::Field;
using quarn_storage::logger::Fields;
using quarn_storage::logger::LogLevel;

inline constexpr std::string_view kServiceTarget = "quarn_library::service";
inline constexpr std::string_view kDeletionTarget = "quarn_library::deletion";
inline constexpr std::string_view kTrashTarget = "quarn_library::trash";
inline constexpr std::string_view kStoreTarget = "quarn_library::store";
inline constexpr std::string_view kOutputLevelTarget = "quarn_library::output_level";

class LogSink {
public:
    virtual ~LogSink() = default;
    // Never fails and never throws.
    virtual void event(LogLevel level, std::string_view target, std::string_view message,
                       const Fields& fields) = 0;
};

// Events into the Core log, the target as the field "target" after the others.
class CoreLog final : public LogSink {
public:
    explicit CoreLog(std::shared_ptr<quarn_storage::logger::Logger> logger)
        : logger_(std::move(logger)) {}
    void event(LogLevel level, std::string_view target, std::string_view message,
               const Fields& fields) override;

private:
    std::shared_ptr<quarn_storage::logger::Logger> logger_;
};

// Drops every event.
class NoLog final : public LogSink {
public:
    void event(LogLevel, std::string_view, std::string_view, const Fields&) override {}
};

// Keeps every event (tests and diagnostics).
class MemoryLog final : public LogSink {
public:
    struct Event {
        LogLevel level;
        std::string target;
        std::string message;
        Fields fields;
    };
    void event(LogLevel level, std::string_view target, std::string_view message,
               const Fields& fields) override;
    std::vector<Event> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

} // namespace quarn_library::log
