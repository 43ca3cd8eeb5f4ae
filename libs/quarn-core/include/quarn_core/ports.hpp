#pragma once
// The few services of the storage layer that this library uses, as small interfaces. The Core's
// start-up plugs the real ones in (the diagnostics service, the secret store); tests plug in
// doubles. Log events go to the process-wide sink (quarn_log, see tracing.hpp).
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_core::ports {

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
