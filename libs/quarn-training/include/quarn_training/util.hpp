#pragma once
// Small helpers the training modules share: the default clock and sleeper, and `nullish`.
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>

namespace quarn_training::util {

// Milliseconds since the Unix epoch; 0 when the system time is before the epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

// Something to wait on that completes after the given milliseconds.
using Sleeper = std::function<boost::asio::awaitable<void>(std::uint64_t)>;
// Waits on a timer of the awaiting coroutine's executor.
boost::asio::awaitable<void> default_sleep(std::uint64_t ms);
Sleeper default_sleeper();

// An absent member and JSON null both count as missing.
const quarn_json::Value* nullish(const quarn_json::Value* value);
std::optional<quarn_json::Value> nullish(std::optional<quarn_json::Value> value);

} // namespace quarn_training::util
