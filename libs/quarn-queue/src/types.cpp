#include "quarn_queue/types.hpp"

#include "quarn_storage/ids.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quarn_queue::types {

std::int64_t system_clock() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string random_id() {
    return quarn_storage::ids::uuid_v4();
}

boost::asio::awaitable<void> default_sleep(std::uint64_t ms) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace quarn_queue::types
