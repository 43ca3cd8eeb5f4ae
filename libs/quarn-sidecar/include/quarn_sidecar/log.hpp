#pragma once
// The supervisor logs through the one log model (quarn_log): a level, a target (the module that
// raised the event, "quarn_sidecar::supervisor"), a fixed message and named fields, handed to the
// sink the Core gives it. Session secrets never go into a message or a field.
#include "quarn_log/log.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quarn_storage::logger {
class Logger;
}

namespace quarn_sidecar::log {

using quarn_log::Field;
using quarn_log::Fields;
using quarn_log::Level;
using quarn_log::Log;
using LogSink = quarn_log::Sink;

// A sink that writes into the Core log through its log layer, with the target as the first field
// "target".
std::shared_ptr<LogSink> core_log(std::shared_ptr<quarn_storage::logger::Logger> logger);

// A field whose value is an optional text or number, null when absent.
quarn_json::Value optional_text(const std::optional<std::string>& text);
quarn_json::Value optional_int(const std::optional<std::int64_t>& number);

} // namespace quarn_sidecar::log
