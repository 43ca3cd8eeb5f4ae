#pragma once
// Runs one coroutine to its end on a private io_context on the calling thread, for tests of
// asynchronous operations that need no run time of their own.
#include "quarn_async/blocking.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace quarn_test {

// Compiled once, in run.cpp: co_spawn's machinery used to be instantiated for every result type
// in every test unit that ran a coroutine. The blocking pool is waited for before the context
// goes, as the shutdown rule asks: a pool thread may still be posting a completion to it. An
// exception the operation ends with is rethrown here.
void run_awaitable(boost::asio::awaitable<void> operation);

namespace detail {
// Moves the result into `out`. The result type need not be default-constructible, which the
// value completion of co_spawn would ask of it.
template <class T>
boost::asio::awaitable<void> store_result(std::optional<T>& out, boost::asio::awaitable<T> op) {
    out.emplace(co_await std::move(op));
}
} // namespace detail

template <class T> T run_awaitable(boost::asio::awaitable<T> operation) {
    std::optional<T> result;
    run_awaitable(detail::store_result(result, std::move(operation)));
    return std::move(*result);
}

} // namespace quarn_test
