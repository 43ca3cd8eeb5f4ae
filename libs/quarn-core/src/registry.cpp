#include "quarn_core/registry.hpp"

#include "quarn_core/crash.hpp"
#include "quarn_core/tracing.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_json/reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace quarn_core::registry {

namespace {
const Value kNull;
constexpr std::string_view kTarget = "quarn_core::registry";
} // namespace

const Value& Args::at(std::size_t index) const noexcept {
    return index < values_.size() ? values_[index] : kNull;
}

HandlerError Args::invalid(std::string_view name) {
    return HandlerError(std::string(name) + " is invalid");
}

std::string RegistryError::display() const {
    if (kind == RegistryErrorKind::InvalidName) return "channel name is invalid";
    return "Attempted to register a second handler for '" + name + "'";
}

std::string unknown_channel_text(std::string_view channel) {
    return "No handler registered for '" + std::string(channel) + "'";
}

bool valid_channel_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::shared_ptr<Registry> Registry::create() {
    return std::make_shared<Registry>();
}

std::size_t Registry::slot_of_this_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}

namespace {

// Every slot's lock, for a change of the table; taken in one order, so two changes never wait on
// each other's half.
template <class Slots> class AllSlots {
public:
    explicit AllSlots(Slots& slots) : slots_(slots) {
        for (auto& slot : slots_)
            slot.mutex.lock();
    }
    ~AllSlots() {
        for (auto& slot : slots_)
            slot.mutex.unlock();
    }
    AllSlots(const AllSlots&) = delete;
    AllSlots& operator=(const AllSlots&) = delete;

private:
    Slots& slots_;
};

} // namespace

namespace {

// One holder per slot of what `stored` points to, each with a count of its own.
template <class T, class Array> Array held_per_slot(std::shared_ptr<const T> stored) {
    struct alignas(64) Holder {
        std::shared_ptr<const T> held;
    };
    Array out;
    for (auto& h : out) {
        auto holder = std::make_shared<Holder>(Holder{stored});
        h = std::shared_ptr<const T>(holder, stored.get());
    }
    return out;
}

} // namespace

std::expected<void, RegistryError> Registry::add(std::string_view name, ChannelHandler handler,
                                                 std::optional<TextHandler> text) {
    if (!valid_channel_name(name))
        return std::unexpected(RegistryError{RegistryErrorKind::InvalidName, {}});
    Entry entry;
    entry.held = held_per_slot<ChannelHandler, Held>(
        std::make_shared<const ChannelHandler>(std::move(handler)));
    if (text)
        entry.text = held_per_slot<TextHandler, HeldText>(
            std::make_shared<const TextHandler>(std::move(*text)));
    AllSlots lock(slots_);
    if (handlers_.find(name) != handlers_.end())
        return std::unexpected(RegistryError{RegistryErrorKind::Duplicate, std::string(name)});
    handlers_.emplace(std::string(name), std::move(entry));
    return {};
}

std::expected<void, RegistryError> Registry::register_handler(std::string_view name,
                                                              ChannelHandler handler) {
    return add(name, std::move(handler), std::nullopt);
}

std::expected<void, RegistryError> Registry::register_text_handler(std::string_view name,
                                                                   TextHandler handler) {
    auto shared = std::make_shared<const TextHandler>(std::move(handler));
    // What callers in the process are given: the text read back, as the value it stands for.
    ChannelHandler as_value = [shared](CallContext ctx,
                                       Args args) -> boost::asio::awaitable<HandlerResult> {
        auto op = (*shared)(std::move(ctx), std::move(args));
        auto answered = co_await std::move(op);
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        auto value =
            quarn_json::parse(answered->pieces.empty() ? answered->text : answered->joined());
        if (!value) throw std::runtime_error("a text handler's answer is not JSON");
        co_return std::move(*value);
    };
    return add(name, std::move(as_value), [shared](CallContext ctx, Args args) {
        return (*shared)(std::move(ctx), std::move(args));
    });
}

std::string JsonText::joined() const {
    std::size_t size = 0;
    for (const auto piece : pieces)
        size += piece.size();
    std::string out;
    out.reserve(size);
    for (const auto piece : pieces)
        out += piece;
    return out;
}

bool Registry::unregister(std::string_view name) {
    Entry removed; // released outside the locks
    AllSlots lock(slots_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return false;
    removed = std::move(it->second);
    handlers_.erase(it);
    return true;
}

std::shared_ptr<const ChannelHandler> Registry::handler(std::string_view name) const {
    const std::size_t slot = slot_of_this_thread();
    std::shared_lock lock(slots_[slot].mutex);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return nullptr;
    return it->second.held[slot];
}

Registry::Found Registry::find(std::string_view name) const {
    const std::size_t slot = slot_of_this_thread();
    std::shared_lock lock(slots_[slot].mutex);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return {};
    return {it->second.held[slot], it->second.text[slot]};
}

namespace {

// How the call's task ended: the handler's result, or the description of why it did not.
using TaskEnd = std::variant<HandlerResult, std::string>;

// A handler that threw: raised as the process's panic, and the description of the task's end.
std::string panicked(std::exception_ptr failure) {
    crash::PanicInfo info = crash::panic_of(failure);
    crash::raise_panic(info);
    return "task panicked: " +
           (info.payload ? *info.payload : std::string("non-string panic payload"));
}

boost::asio::awaitable<TaskEnd> call_task(std::shared_ptr<const ChannelHandler> handler,
                                          CallContext context, Args args) {
    std::exception_ptr failure;
    try {
        // The handler's call-time work runs here, inside the task, too.
        auto op = (*handler)(std::move(context), std::move(args));
        HandlerResult result = co_await std::move(op);
        handler.reset();
        co_return TaskEnd(std::move(result));
    } catch (...) {
        failure = std::current_exception();
    }
    handler.reset();
    co_return TaskEnd(panicked(failure));
}

// A call that ended without the handler's result: logged with why, and answered alike.
DispatchOutcome did_not_complete(std::string_view channel, const std::string& description) {
    tracing::error(kTarget, "ipc handler did not complete: " + description,
                   {{"channel", std::string(channel)}});
    return DispatchOutcome(
        HandlerError("handler for '" + std::string(channel) + "' did not complete"));
}

boost::asio::awaitable<void> run_call(std::shared_ptr<const ChannelHandler> handler,
                                      CallContext context, Args args,
                                      quarn_async::OneshotSender<TaskEnd> done) {
    done.send(co_await call_task(std::move(handler), std::move(context), std::move(args)));
}

} // namespace

boost::asio::awaitable<DispatchOutcome> Registry::dispatch(CallContext context, Args args) const {
    auto found = handler(context.channel);
    if (!found) co_return DispatchOutcome(UnknownChannel{});
    const std::string channel = context.channel;

    // A caller that nothing can cancel waits for the call to the end in any case, so the call
    // runs right here; the outcome is the same, without the extra task start, hand-back and
    // channel between the two.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (!cancellation.slot().is_connected()) {
        std::exception_ptr failure;
        try {
            // As `call_task` does, without a coroutine frame of its own.
            auto op = (*found)(std::move(context), std::move(args));
            HandlerResult result = co_await std::move(op);
            found.reset();
            co_return outcome_of(std::move(result));
        } catch (...) {
            failure = std::current_exception();
        }
        found.reset();
        co_return outcome_of_failure(channel, failure);
    }
    auto [sender, receiver] = quarn_async::oneshot<TaskEnd>();
    auto executor = co_await boost::asio::this_coro::executor;
    // Detached: a caller that stops waiting does not cancel the handler.
    boost::asio::co_spawn(
        executor,
        run_call(std::move(found), std::move(context), std::move(args), std::move(sender)),
        boost::asio::detached);
    auto end = co_await receiver.receive();

    if (!end) co_return did_not_complete(channel, "task was cancelled");
    if (auto* result = std::get_if<HandlerResult>(&*end)) co_return outcome_of(std::move(*result));
    co_return did_not_complete(channel, std::get<std::string>(*end));
}

DispatchOutcome Registry::outcome_of(HandlerResult result) {
    if (result) return DispatchOutcome(std::move(*result));
    return DispatchOutcome(std::move(result.error()));
}

DispatchOutcome Registry::outcome_of_failure(std::string_view channel, std::exception_ptr failure) {
    return did_not_complete(channel, panicked(failure));
}

boost::asio::awaitable<HandlerResult> ready(HandlerResult result) {
    co_return result;
}

} // namespace quarn_core::registry
