#pragma once
// The plug-in store logs into the process-wide sink (quarn_log), which the Core installs over its
// log; each event names its module as the last field "target".
#include "quarn_log/log.hpp"

namespace quarn_plugins::log {

using quarn_log::Fields;
using LogLevel = quarn_log::Level;

inline void emit(LogLevel level, std::string_view target, std::string_view message,
                 Fields fields = {}) {
    quarn_log::emit_with_target(level, target, message, std::move(fields));
}

} // namespace quarn_plugins::log
