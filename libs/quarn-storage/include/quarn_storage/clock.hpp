#pragma once
// The wall clock as the settings stores see it, injected so that tests choose the time.
#include <cstdint>
#include <functional>

namespace quarn_storage::clock {

// Milliseconds since 1970-01-01T00:00:00Z.
using UnixMillis = std::function<std::int64_t()>;

// The system clock in whole milliseconds.
std::int64_t system_unix_millis();

} // namespace quarn_storage::clock
