// Asynchronous forms of the file digests and slices. The whole streaming digest runs as one
// step on the blocking pool: reads and digest arithmetic are both blocking work that must stay
// off the run time's worker threads, and one hop per file beats one per block.
//
// The work is named before it is awaited: g++ 12 miscompiles a lambda temporary inside a
// co_await operand (it is copied bytewise into the frame, breaking a captured short string).
#include "quarn_storage/hash.hpp"

#include "quarn_async/blocking.hpp"

#include <utility>

namespace quarn_storage::hash {

boost::asio::awaitable<HashResult> sha256_file_capped(std::filesystem::path path,
                                                      std::uint64_t max_bytes) {
    auto work = [path = std::move(path), max_bytes] {
        return sha256_file_capped_blocking(path, max_bytes);
    };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

boost::asio::awaitable<HashResult> sha256_file(std::filesystem::path path) {
    return sha256_file_capped(std::move(path), kNoCap);
}

boost::asio::awaitable<SliceResult> read_slice(std::filesystem::path path, std::uint64_t offset,
                                               std::uint64_t length) {
    auto work = [path = std::move(path), offset, length] {
        return read_slice_blocking(path, offset, length);
    };
    co_return co_await quarn_async::run_blocking(std::move(work));
}

boost::asio::awaitable<HashResult> Sha256FileHasher::hash_file(std::filesystem::path path) const {
    return sha256_file(std::move(path));
}

} // namespace quarn_storage::hash
