#pragma once
// The trust library's log events go to the process-wide Core log slot.
#include "quarn_storage/process_log.hpp"

namespace quarn_trust::log {

using quarn_storage::process_log::emit;
using quarn_storage::process_log::Fields;
using quarn_storage::process_log::logger;
using quarn_storage::process_log::LogLevel;
using quarn_storage::process_log::ScopedLogger;
using quarn_storage::process_log::set_logger;

} // namespace quarn_trust::log
