#pragma once
// One asynchronous operation run to its end on an executor of its own, with the blocking work it
// left behind finished too, for the benchmarks that time operations of the Core one at a time.
#include "quarn_async/blocking.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace bench_async {

template <class T> T run(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    {
        boost::asio::io_context ctx;
        auto keep = [&out](boost::asio::awaitable<T> o) -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(o));
        };
        boost::asio::co_spawn(ctx, keep(std::move(op)), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    return std::move(*out);
}

} // namespace bench_async
