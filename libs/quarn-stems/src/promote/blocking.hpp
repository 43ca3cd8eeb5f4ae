#pragma once
// A promotion step run on the blocking pool; a step that ends abnormally answers "background
// task failed" instead of throwing out of the job.
#include "quarn_stems/error.hpp"
#include "quarn_stems/promote.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <utility>

namespace quarn_stems::promote {

template <class T, class F> boost::asio::awaitable<StemResult<T>> blocking(F f) {
    try {
        auto done = co_await quarn_async::run_blocking(std::move(f));
        co_return done;
    } catch (const std::exception&) {
        co_return std::unexpected(StemError::msg(std::string(kBackgroundFailed)));
    }
}

} // namespace quarn_stems::promote
