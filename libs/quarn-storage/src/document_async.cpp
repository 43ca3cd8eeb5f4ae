#include "quarn_storage/document/async.hpp"

namespace quarn_storage::document {

boost::asio::awaitable<WriteResult> write_async(File& file, std::string text) {
    auto work = [&file, &text] { return file.write(std::string_view(text)); };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

boost::asio::awaitable<WriteResult> write_async(File& file,
                                                std::span<const std::string_view> pieces) {
    auto work = [&file, pieces] { return file.write(pieces); };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

} // namespace quarn_storage::document
