#include "quarn_sidecar/timing.hpp"
#include "race.hpp"

#include "quarn_async/notify.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_sidecar::timing {
namespace {

namespace asio = boost::asio;

class SystemTiming final : public Timing {
public:
    Instant now() const override { return Clock::now(); }
    asio::awaitable<void> sleep(Millis duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

} // namespace

asio::awaitable<void> Timing::sleep_until(Instant deadline) {
    const Instant at = now();
    if (at >= deadline) co_return;
    co_await sleep(std::chrono::ceil<Millis>(deadline - at));
}

std::shared_ptr<Timing> system_timing() {
    static const std::shared_ptr<Timing> shared = std::make_shared<SystemTiming>();
    return shared;
}

JumpClock::JumpClock() : moved_(std::make_unique<quarn_async::Notify>()) {}
JumpClock::~JumpClock() = default;

Instant JumpClock::now() const {
    std::lock_guard lock(mutex_);
    return Clock::now() + offset_;
}

asio::awaitable<void> JumpClock::sleep(Millis duration) {
    const Instant deadline = now() + duration;
    {
        std::lock_guard lock(mutex_);
        active_.insert(duration);
    }
    changed_.notify_all();
    struct Leave {
        JumpClock* clock;
        Millis duration;
        ~Leave() {
            {
                std::lock_guard lock(clock->mutex_);
                clock->active_.erase(clock->active_.find(duration));
            }
            clock->changed_.notify_all();
        }
    } leave{this, duration};

    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const std::uint64_t seen = moved_->epoch();
        const Instant at = now();
        if (at >= deadline) co_return;
        asio::steady_timer timer(executor, deadline - at);
        auto real = timer.async_wait(asio::use_awaitable);
        auto jump = moved_->wait_after(seen);
        co_await quarn_sidecar::detail::race(std::move(real), std::move(jump));
    }
}

void JumpClock::advance(Millis by) {
    {
        std::lock_guard lock(mutex_);
        offset_ += by;
    }
    moved_->notify_all();
}

std::size_t JumpClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return active_.size();
}

bool JumpClock::wait_for_sleep(Millis min, Millis limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return !active_.empty() && *active_.rbegin() >= min; });
}

} // namespace quarn_sidecar::timing
