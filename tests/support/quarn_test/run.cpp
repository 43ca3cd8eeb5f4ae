#include "quarn_test/run.hpp"

#include <exception>

namespace quarn_test {

void run_awaitable(boost::asio::awaitable<void> operation) {
    std::exception_ptr error;
    {
        boost::asio::io_context ctx;
        boost::asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e) { error = e; });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    if (error) std::rethrow_exception(error);
}

} // namespace quarn_test
