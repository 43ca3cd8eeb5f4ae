#pragma once
// Waiting for a condition that no event announces (a file written by a child process, a process
// gone): checked every few milliseconds, for at most a bound that only a bug reaches.
#include <chrono>
#include <functional>
#include <thread>

namespace quarn_test {

// True once `done` holds; false when it still does not after `limit` of real time. Checked every
// `every`: a check that asks a server (a request through the Core, say) is worth a longer one,
// where the state it waits for comes from a process or a timer in some hundred milliseconds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(every);
    }
    return true;
}

} // namespace quarn_test
