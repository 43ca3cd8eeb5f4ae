#pragma once
// The event bus: a fan-out buffer of the most recent events. Publishing never waits; each
// subscriber reads at its own pace from its own position, and one that falls further behind
// than the buffer holds is told how many events it lost. Each event is serialised at most once
// and its bytes are shared by every subscriber.
#include "quarn_contract/envelope.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_core::events {

using quarn_contract::envelope::Event;

// One published event with its compact JSON text, made on first use.
class SharedEvent {
public:
    explicit SharedEvent(Event event) : event_(std::move(event)) {}
    const Event& event() const noexcept { return event_; }
    // {"channel":…,"payload":…}
    const std::string& text() const;

private:
    Event event_;
    mutable std::once_flag once_;
    mutable std::string text_;
};

using EventPtr = std::shared_ptr<const SharedEvent>;

// The subscriber lost `missed` events; the next receive yields the oldest one still held.
struct Lagged {
    std::uint64_t missed = 0;
};
// Every handle of the bus is gone and everything published has been read.
struct Closed {};
// The subscription was interrupted (its stream is ending).
struct Interrupted {};

using Received = std::variant<EventPtr, Lagged, Closed, Interrupted>;

namespace detail {
struct Core;
}

class Subscription {
public:
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // Waits for the next outcome. Cancellable through the coroutine's cancellation slot.
    boost::asio::awaitable<Received> receive();
    // The next outcome if one is ready now.
    std::optional<Received> try_receive();
    // Makes a pending or future receive() yield Interrupted. Callable from any thread.
    void interrupt();

    // A copyable handle that interrupts this subscription, for the tasks beside its reader.
    class Interrupter {
    public:
        void operator()() const;

    private:
        friend class Subscription;
        std::shared_ptr<detail::Core> core_;
        std::shared_ptr<std::atomic<bool>> flag_;
    };
    Interrupter interrupter() const;

private:
    void release() noexcept;
    friend class EventBus;
    Subscription(std::shared_ptr<detail::Core> core, std::uint64_t position);
    void poll(std::optional<Received>& out);

    std::shared_ptr<detail::Core> core_;
    std::uint64_t position_ = 0;
    std::shared_ptr<std::atomic<bool>> interrupted_;
};

class EventBus {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;

    // max(capacity, 1) slots.
    explicit EventBus(std::size_t capacity = kDefaultCapacity);

    // The number of subscriptions that will receive it; 0 drops the event.
    std::size_t publish(std::string_view topic, quarn_json::Value payload) const;
    // A new subscription that sees every event published from now on.
    Subscription subscribe() const;
    std::size_t receiver_count() const;

private:
    struct Sender;
    std::shared_ptr<Sender> sender_;
};

} // namespace quarn_core::events
