#pragma once
// The library logs through the one log model (quarn_log): a level, the module that logs (its
// target), a fixed message and fields, handed to the sink the Core gives it; tests record them.
#include "quarn_log/log.hpp"

#include <string_view>

namespace quarn_library::log {

using quarn_log::Field;
using quarn_log::Fields;
using LogLevel = quarn_log::Level;
using LogSink = quarn_log::Sink;
using NoLog = quarn_log::NullSink;
using MemoryLog = quarn_log::MemorySink;

inline constexpr std::string_view kServiceTarget = "quarn_library::service";
inline constexpr std::string_view kDeletionTarget = "quarn_library::deletion";
inline constexpr std::string_view kTrashTarget = "quarn_library::trash";
inline constexpr std::string_view kStoreTarget = "quarn_library::store";
inline constexpr std::string_view kOutputLevelTarget = "quarn_library::output_level";

} // namespace quarn_library::log
