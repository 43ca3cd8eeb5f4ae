#pragma once
// Small compile-time helpers shared by the public headers.

#include <boost/asio/execution/executor.hpp>

namespace quarn_async::detail {

template <class E>
concept AsioExecutor = boost::asio::execution::is_executor<E>::value;

} // namespace quarn_async::detail
