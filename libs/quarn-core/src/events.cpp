#include "quarn_core/events.hpp"

#include "quarn_async/notify.hpp"

#include <atomic>
#include <deque>

namespace quarn_core::events {

const std::string& SharedEvent::text() const {
    std::call_once(once_, [this] { text_ = quarn_contract::envelope::event_text(event_); });
    return text_;
}

namespace detail {
struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<EventPtr> buffer; // guarded; the newest `capacity` events
    std::uint64_t next_seq = 0;  // guarded; sequence number of the next event
    std::size_t receivers = 0;   // guarded
    bool closed = false;         // guarded
    // Publishing wakes every waiting subscriber, which then looks at its own position.
    quarn_async::Notify published;
};
} // namespace detail

struct EventBus::Sender {
    explicit Sender(std::shared_ptr<detail::Core> c) : core(std::move(c)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    std::shared_ptr<detail::Core> core;
    // The last handle of the bus is gone: subscribers read what is left, then see Closed.
    ~Sender() {
        {
            std::lock_guard lock(core->mutex);
            core->closed = true;
        }
        core->published.notify_all();
    }
};

EventBus::EventBus(std::size_t capacity)
    : sender_(
          std::make_shared<Sender>(std::make_shared<detail::Core>(capacity == 0 ? 1 : capacity))) {}

std::size_t EventBus::publish(std::string_view topic, quarn_json::Value payload) const {
    auto& core = *sender_->core;
    std::size_t receivers = 0;
    {
        std::lock_guard lock(core.mutex);
        receivers = core.receivers;
        if (receivers == 0) return 0;
        core.buffer.push_back(
            std::make_shared<const SharedEvent>(Event{std::string(topic), std::move(payload)}));
        ++core.next_seq;
        if (core.buffer.size() > core.capacity) core.buffer.pop_front();
    }
    core.published.notify_all();
    return receivers;
}

Subscription EventBus::subscribe() const {
    auto core = sender_->core;
    std::uint64_t position = 0;
    {
        std::lock_guard lock(core->mutex);
        ++core->receivers;
        position = core->next_seq;
    }
    return Subscription(std::move(core), position);
}

std::size_t EventBus::receiver_count() const {
    std::lock_guard lock(sender_->core->mutex);
    return sender_->core->receivers;
}

Subscription::Subscription(std::shared_ptr<detail::Core> core, std::uint64_t position)
    : core_(std::move(core)), position_(position),
      interrupted_(std::make_shared<std::atomic<bool>>(false)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::move(other.core_)), position_(other.position_),
      interrupted_(std::move(other.interrupted_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        position_ = other.position_;
        interrupted_ = std::move(other.interrupted_);
    }
    return *this;
}

void Subscription::release() noexcept {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        --core_->receivers;
    }
    core_.reset();
}

Subscription::~Subscription() {
    release();
}

void Subscription::poll(std::optional<Received>& out) {
    // Built in place: returning a variant in an optional by value trips a false
    // -Wmaybe-uninitialized in g++ 12.
    if (interrupted_->load(std::memory_order_acquire)) {
        out.emplace(Interrupted{});
        return;
    }
    std::lock_guard lock(core_->mutex);
    const std::uint64_t oldest = core_->next_seq - core_->buffer.size();
    if (position_ < oldest) {
        const std::uint64_t missed = oldest - position_;
        position_ = oldest;
        out.emplace(Lagged{missed});
    } else if (position_ < core_->next_seq) {
        out.emplace(core_->buffer[static_cast<std::size_t>(position_ - oldest)]);
        ++position_;
    } else if (core_->closed) {
        out.emplace(Closed{});
    }
}

std::optional<Received> Subscription::try_receive() {
    std::optional<Received> out;
    poll(out);
    return out;
}

boost::asio::awaitable<Received> Subscription::receive() {
    auto core = core_; // keeps the bus state alive across the wait
    for (;;) {
        const std::uint64_t epoch = core->published.epoch();
        std::optional<Received> ready;
        poll(ready);
        if (ready) co_return std::move(*ready);
        co_await core->published.wait_after(epoch);
    }
}

void Subscription::interrupt() {
    interrupter()();
}

Subscription::Interrupter Subscription::interrupter() const {
    Interrupter i;
    i.core_ = core_;
    i.flag_ = interrupted_;
    return i;
}

void Subscription::Interrupter::operator()() const {
    if (!flag_ || !core_) return;
    flag_->store(true, std::memory_order_release);
    core_->published.notify_all();
}

} // namespace quarn_core::events
