#include "quarn_storage/clock.hpp"

#include <chrono>

namespace quarn_storage::clock {

std::int64_t system_unix_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace quarn_storage::clock
