#pragma once
// Racing and joining awaitables safely on a multi-threaded run time (not installed).
//
// Asio's awaitable operators start both operands on the awaiting coroutine's executor and, when
// one finishes, cancel the other from the finishing thread. On an io_context run by several
// threads that cancellation can touch the other operand while it runs on another thread. So
// both operands run here on a strand of their own, which serialises them and their
// cancellations. Cancellation of the awaiting coroutine still reaches them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn_sidecar::detail {

namespace race_impl {

using namespace boost::asio::experimental::awaitable_operators;

template <class A, class B>
using Either = typename decltype(std::declval<boost::asio::awaitable<A>>() ||
                                 std::declval<boost::asio::awaitable<B>>())::value_type;
template <class A, class B>
using Both = typename decltype(std::declval<boost::asio::awaitable<A>>() &&
                               std::declval<boost::asio::awaitable<B>>())::value_type;

template <class A, class B>
boost::asio::awaitable<Either<A, B>> either(boost::asio::awaitable<A> a,
                                            boost::asio::awaitable<B> b) {
    co_return co_await (std::move(a) || std::move(b));
}

template <class A, class B>
boost::asio::awaitable<Both<A, B>> both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    co_return co_await (std::move(a) && std::move(b));
}

// co_spawn hands its result over through a default-constructed value, so it travels in an
// optional (the results raced here need not be default-constructible).
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> in_optional(
    boost::asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

// Cancellation of the awaiting coroutine reaches the operation through a signal that both own,
// emitted on the operation's strand. (co_spawn's own forwarding posts a raw pointer to the strand
// when cancelled from another thread; if the operation ends first, that pointer dangles.)
template <class T> boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([strand, signal](boost::asio::cancellation_type type) {
            boost::asio::dispatch(strand, [signal, type] { signal->emit(type); });
        });
    }
    struct ClearSlot {
        boost::asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected()) slot.clear();
        }
    } clear_on_exit{slot};
    auto token = boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(strand, std::move(op), token);
    } else {
        std::optional<T> result =
            co_await boost::asio::co_spawn(strand, in_optional(std::move(op)), token);
        co_return std::move(*result);
    }
}

} // namespace race_impl

// The first of the two to finish (as `a || b`); the other is cancelled and awaited.
template <class A, class B>
boost::asio::awaitable<race_impl::Either<A, B>> race(boost::asio::awaitable<A> a,
                                                     boost::asio::awaitable<B> b) {
    return race_impl::on_own_strand(race_impl::either(std::move(a), std::move(b)));
}

// Both (as `a && b`).
template <class A, class B>
boost::asio::awaitable<race_impl::Both<A, B>> join(boost::asio::awaitable<A> a,
                                                   boost::asio::awaitable<B> b) {
    return race_impl::on_own_strand(race_impl::both(std::move(a), std::move(b)));
}

} // namespace quarn_sidecar::detail
