#include "quarn_training/util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quarn_training::util {

std::int64_t system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

boost::asio::awaitable<void> default_sleep(std::uint64_t ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

Sleeper default_sleeper() {
    return &default_sleep;
}

const quarn_json::Value* nullish(const quarn_json::Value* value) {
    return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<quarn_json::Value> nullish(std::optional<quarn_json::Value> value) {
    if (!value || value->is_null()) return std::nullopt;
    return value;
}

} // namespace quarn_training::util
