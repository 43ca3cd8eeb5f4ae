#pragma once
// A document's File (document.hpp) from a coroutine: the same steps on the blocking pool.
#include "quarn_storage/document.hpp"

#include "quarn_async/blocking.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace quarn_storage::document {

// File::open on the blocking pool. The file must outlive the awaited operation.
template <class Doc, class Parse>
boost::asio::awaitable<Opened<Doc>> open_async(File& file, Parse parse) {
    auto work = [&file, parse = std::move(parse)]() mutable { return file.open<Doc>(parse); };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

// File::write on the blocking pool, of text the operation owns.
boost::asio::awaitable<WriteResult> write_async(File& file, std::string text);
// The text made up of the pieces, which must stay as they are until the write has ended.
boost::asio::awaitable<WriteResult> write_async(File& file,
                                                std::span<const std::string_view> pieces);

} // namespace quarn_storage::document
