// Asynchronous forms of atomic replacement: each step runs whole on the blocking pool. The
// work handed to the pool owns copies of everything it touches, so it stays valid even if the
// awaiting coroutine is destroyed while the step runs.
//
// Each step is named before it is awaited: g++ 12 miscompiles a lambda (or aggregate) temporary
// inside a co_await operand, copying it bytewise into the frame, so a captured std::string with a
// short (inline) buffer ends up freed through a pointer into the frame.
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/crash_point.hpp"

#include "quarn_async/blocking.hpp"

#include <utility>

namespace quarn_storage::atomic {
namespace {

template <class Contents>
boost::asio::awaitable<Result> write_atomic_async(std::filesystem::path target, Contents contents,
                                                  AtomicOptions options) {
    const AtomicWrite writer(std::move(target), options);
    Result result = co_await writer.stage(std::move(contents));
    if (result) {
        crash_point::reach("atomic.staged");
        result = co_await writer.commit();
    }
    if (!result && options.remove_tmp_on_error) {
        (void)co_await writer.discard();
    }
    co_return result;
}

} // namespace

boost::asio::awaitable<Result> AtomicWrite::stage(std::string contents) const {
    auto step = [writer = *this, contents = std::move(contents)] {
        return writer.stage_blocking(std::string_view(contents));
    };
    co_return co_await quarn_async::run_blocking(std::move(step));
}

boost::asio::awaitable<Result> AtomicWrite::stage(std::vector<std::byte> contents) const {
    auto step = [writer = *this, contents = std::move(contents)] {
        return writer.stage_blocking(std::span<const std::byte>(contents));
    };
    co_return co_await quarn_async::run_blocking(std::move(step));
}

boost::asio::awaitable<Result> AtomicWrite::commit() const {
    auto step = [writer = *this] { return writer.commit_blocking(); };
    co_return co_await quarn_async::run_blocking(std::move(step));
}

boost::asio::awaitable<Result> AtomicWrite::discard() const {
    auto step = [writer = *this] { return writer.discard_blocking(); };
    co_return co_await quarn_async::run_blocking(std::move(step));
}

boost::asio::awaitable<Result> write_atomic(std::filesystem::path target, std::string contents,
                                            AtomicOptions options) {
    return write_atomic_async(std::move(target), std::move(contents), options);
}

boost::asio::awaitable<Result> write_atomic(std::filesystem::path target, std::string contents,
                                            TmpName tmp_name) {
    return write_atomic_async(std::move(target), std::move(contents),
                              AtomicOptions::from(tmp_name));
}

boost::asio::awaitable<Result>
write_atomic(std::filesystem::path target, std::vector<std::byte> contents, AtomicOptions options) {
    return write_atomic_async(std::move(target), std::move(contents), options);
}

boost::asio::awaitable<Result> write_atomic(std::filesystem::path target,
                                            std::vector<std::byte> contents, TmpName tmp_name) {
    return write_atomic_async(std::move(target), std::move(contents),
                              AtomicOptions::from(tmp_name));
}

} // namespace quarn_storage::atomic
