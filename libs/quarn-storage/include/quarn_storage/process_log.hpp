#pragma once
// Where the log events of services without a logger of their own go (the plug-in store, the
// trust library): the Core log, once the Core has installed it. Until then (and in programs that
// never install one) events are dropped. Each event carries the module that raised it as the
// field "target".
#include "quarn_storage/logger.hpp"

#include <memory>
#include <string_view>

namespace quarn_storage::process_log {

using quarn_storage::logger::Fields;
using quarn_storage::logger::LogLevel;

// Process-wide; may be called at any time from any thread.
void set_logger(std::shared_ptr<quarn_storage::logger::Logger> logger);
std::shared_ptr<quarn_storage::logger::Logger> logger();

void emit(LogLevel level, std::string_view target, std::string_view message, Fields fields = {});

// Installs a logger for one scope and puts the previous one back (tests).
class ScopedLogger {
public:
    explicit ScopedLogger(std::shared_ptr<quarn_storage::logger::Logger> logger);
    ~ScopedLogger();
    ScopedLogger(const ScopedLogger&) = delete;
    ScopedLogger& operator=(const ScopedLogger&) = delete;

private:
    std::shared_ptr<quarn_storage::logger::Logger> previous_;
};

} // namespace quarn_storage::process_log
