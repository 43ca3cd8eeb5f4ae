#pragma once
// Blocking file work moved to the blocking pool, with a task that ends abnormally reported as an
// input/output error ("background task failed") instead of an exception. Not installed.
#include "quarn_library/error.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/awaitable.hpp>

#include <type_traits>

namespace quarn_library::detail {

inline error::IoError background_task_failed() {
    return error::IoError::of(std::errc::io_error, "background task failed");
}

// F returns an expected whose error can be built from an IoError.
template <class F> boost::asio::awaitable<std::invoke_result_t<F&>> off_thread(F f) {
    using R = std::invoke_result_t<F&>;
    std::optional<R> out;
    try {
        out.emplace(co_await quarn_async::run_blocking(std::move(f)));
    } catch (...) {
        out.emplace(std::unexpect, background_task_failed());
    }
    co_return std::move(*out);
}

} // namespace quarn_library::detail
