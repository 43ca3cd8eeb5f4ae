#pragma once
// The monotonic clock and the sleeps of the supervisor (health spacing, stop grace, output
// settle time, crash window, transport deadlines), injected so that tests can move time forward
// instead of waiting for it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace quarn_async {
class Notify;
}

namespace quarn_sidecar::timing {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Millis = std::chrono::milliseconds;

class Timing {
public:
    virtual ~Timing() = default;
    // Monotonic; never goes back.
    virtual Instant now() const = 0;
    // Completes once `now()` has reached the moment of the call plus `duration`. Cancellable
    // through the awaiting coroutine's cancellation slot (the losing side of `||`).
    virtual boost::asio::awaitable<void> sleep(Millis duration) = 0;

    // Sleeps until `deadline` (at once when it has passed).
    boost::asio::awaitable<void> sleep_until(Instant deadline);
};

// The steady clock and Asio timers.
std::shared_ptr<Timing> system_timing();

// Real time plus jumps: runs with the steady clock, and `advance` moves it forward at once,
// waking every sleep whose end has been reached. For tests and tools that must cross long
// waits (a 60 s crash window, a 5 s stop grace) without spending them.
class JumpClock final : public Timing {
public:
    JumpClock();
    ~JumpClock() override;

    Instant now() const override;
    boost::asio::awaitable<void> sleep(Millis duration) override;

    void advance(Millis by);
    // Sleeps in progress now.
    std::size_t sleepers() const;
    // Blocks the calling (plain) thread until a sleep of at least `min` is in progress, at most
    // `limit` of real time; true when one is.
    bool wait_for_sleep(Millis min, Millis limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Clock::duration offset_{};     // guarded by mutex_
    std::multiset<Millis> active_; // durations of the sleeps in progress; guarded by mutex_
    std::unique_ptr<quarn_async::Notify> moved_;
};

} // namespace quarn_sidecar::timing
