#pragma once
// OnceCell<T>: a value that is computed once by an async factory and then shared.
//
// Concurrent callers of get_or_init() wait for the one factory run in progress. If the caller
// running the factory is cancelled, destroyed, or its factory throws or returns an error, the
// cell stays empty and every waiter re-examines it: the first one to do so runs its own
// factory. So nobody hangs on an initialisation that will never finish, and a failure is
// never stored.
//
// Thread safety: every member may be called from any thread. The value is immutable once set.

#include "quarn_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn_async {

namespace detail {

template <class A> struct AwaitableValue;
template <class T, class Executor> struct AwaitableValue<boost::asio::awaitable<T, Executor>> {
    using type = T;
};

template <class T> struct IsExpected : std::false_type {};
template <class T, class E> struct IsExpected<std::expected<T, E>> : std::true_type {};

// The part of a cell that does not depend on its value type.
struct OnceTurns {
    enum class Phase { empty, initialising, ready };
    std::shared_ptr<WaitQueue> queue = std::make_shared<WaitQueue>();
    Phase phase = Phase::empty; // guarded by queue->mutex
};

// Waits while another caller runs its factory. True when the value is ready (it is immutable
// from then on); false when this caller has become the initialiser. Compiled once, in
// once_cell.cpp: the wait's Asio initiation used to be instantiated for every value type in
// every unit that used a cell.
boost::asio::awaitable<bool> take_once_turn(std::shared_ptr<OnceTurns> turns);

} // namespace detail

template <class T> class OnceCell {
public:
    OnceCell() : state_(std::make_shared<State>()) {}
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, or nullptr while the cell is empty. The pointer stays valid for the cell's
    // lifetime.
    const T* get() const {
        std::lock_guard lock(state_->queue->mutex);
        return state_->phase == Phase::ready ? &*state_->value : nullptr;
    }

    // Returns the value, running `factory()` (returning awaitable<T>) if nobody has stored
    // one yet. Exceptions from the factory, including cancellation, reach this caller only.
    template <class Factory> boost::asio::awaitable<T> get_or_init(Factory factory) {
        using Made = typename detail::AwaitableValue<std::invoke_result_t<Factory&>>::type;
        static_assert(std::is_convertible_v<Made, T>, "the factory must produce awaitable<T>");
        auto state = state_;
        const bool ready = co_await detail::take_once_turn(state);
        if (ready) co_return *state->value;
        Initialising initialising{state};
        T made = co_await factory();
        co_return initialising.store(std::move(made));
    }

    // As get_or_init() for a factory returning awaitable<std::expected<T, E>>: an error goes
    // to this caller and leaves the cell empty.
    template <class Factory>
    auto get_or_try_init(Factory factory) -> boost::asio::awaitable<
        typename detail::AwaitableValue<std::invoke_result_t<Factory&>>::type> {
        using Made = typename detail::AwaitableValue<std::invoke_result_t<Factory&>>::type;
        static_assert(detail::IsExpected<Made>::value &&
                          std::is_same_v<typename Made::value_type, T>,
                      "the factory must produce awaitable<std::expected<T, E>>");
        auto state = state_;
        const bool ready = co_await detail::take_once_turn(state);
        if (ready) co_return Made(*state->value);
        Initialising initialising{state};
        Made made = co_await factory();
        if (!made) co_return made; // `initialising` gives the turn to the next caller
        co_return Made(initialising.store(std::move(*made)));
    }

private:
    using Phase = detail::OnceTurns::Phase;

    struct State : detail::OnceTurns {
        // Guarded by queue->mutex; immutable once `phase` is ready.
        std::optional<T> value;
    };

    // Held by the caller that runs the factory. Unless a value is stored, destroying it
    // (error, exception, cancellation, or the coroutine being destroyed) empties the cell and
    // wakes every waiter so that one of them takes over.
    class Initialising {
    public:
        explicit Initialising(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Initialising(const Initialising&) = delete;
        Initialising& operator=(const Initialising&) = delete;
        ~Initialising() {
            if (state_) finish(std::nullopt);
        }

        T store(T made) {
            finish(made);
            state_.reset();
            return made;
        }

    private:
        void finish(std::optional<T> made) {
            detail::Woken woken;
            {
                std::lock_guard lock(state_->queue->mutex);
                if (made) {
                    state_->value.emplace(std::move(*made));
                    state_->phase = Phase::ready;
                } else {
                    state_->phase = Phase::empty;
                }
                woken = state_->queue->take_all();
            }
            woken.resume();
        }

        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
};

} // namespace quarn_async
