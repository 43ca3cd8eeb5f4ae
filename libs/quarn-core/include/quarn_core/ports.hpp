#pragma once
// The few services of the storage layer that this library uses, as small interfaces. The Core's
// start-up plugs the real ones in (the Core log, the diagnostics service, the secret store);
// tests plug in doubles.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::ports {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Ordered (name, value) pairs; a later name replaces an earlier one in place when written.
using LogFields = std::vector<std::pair<std::string, quarn_json::Value>>;

// The Core log: one record per call, written synchronously on the calling thread. A write that
// fails is not reported back.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void log(LogLevel level, std::string_view message, const LogFields& fields) = 0;
};

// Files a crash report ("uncaught <kind>" in the Core log, then a diagnostics batch).
class CrashReporter {
public:
    virtual ~CrashReporter() = default;
    virtual void report_crash(std::string_view kind, std::string_view message) = 0;
};

// The system credential store. Calls block; errors are the store's display text. Values are
// never logged.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual bool available() const = 0;
    virtual std::expected<std::optional<std::string>, std::string>
    get(std::string_view name) const = 0;
    virtual std::expected<void, std::string> set(std::string_view name,
                                                 std::string_view value) const = 0;
    virtual std::expected<void, std::string> remove(std::string_view name) const = 0;
};

} // namespace quarn_core::ports
