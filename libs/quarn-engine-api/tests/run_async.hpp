#pragma once
// Runs one awaitable to completion on a private io_context, for tests of coroutine operations.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace quarn_engine_api::testing {

template <class T> T run_async(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

} // namespace quarn_engine_api::testing
