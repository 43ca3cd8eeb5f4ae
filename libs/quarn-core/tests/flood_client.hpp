#pragma once
// A connection flood as a hostile local process would hold it against the Core's listener: idle
// connections that never send a byte, and slow ones that send a request head one byte a tick and
// never finish it. A connection the server closes is opened again at the next tick, so the flood
// stays held for as long as it lives. For the server tests and the flood benchmark.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace quarn_core::test {

// The descriptors this process has open now.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// Sets this process's soft descriptor limit while it lives (raised or lowered, within the hard
// limit) and puts the earlier one back afterwards.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < soft) return;
        rlimit wanted = saved_;
        wanted.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    }
    ~DescriptorLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

class Flood {
public:
    Flood(std::uint16_t port, int idle, int slow,
          std::chrono::milliseconds tick = std::chrono::seconds(1))
        : endpoint_(boost::asio::ip::address_v4::loopback(), port), tick_(tick),
          wanted_(static_cast<std::uint64_t>(idle + slow)) {
        for (int i = 0; i < idle; ++i)
            boost::asio::co_spawn(io_, hold(false), boost::asio::detached);
        for (int i = 0; i < slow; ++i)
            boost::asio::co_spawn(io_, hold(true), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Flood() {
        stopping_ = true;
        io_.stop();
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Blocks until every connection has been made once (a slow one: and has sent its first
    // byte), or the limit passes; false then.
    bool wait_established(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return established_ >= wanted_; });
    }
    // Blocks until the server has closed at least `count` of the flood's connections.
    bool wait_closed(std::uint64_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
    }
    std::uint64_t closed_by_server() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Connections the flood holds open right now (as far as it knows).
    int open() const { return open_.load(); }
    int failed_connects() const { return failed_connects_.load(); }

private:
    void note(std::uint64_t& counter) {
        {
            std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }

    boost::asio::awaitable<void> hold(bool slow) {
        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        // A head that never ends: one more header value byte at every tick.
        static const std::string kHead = "GET /v1/health HTTP/1.1\r\nhost: 127.0.0.1\r\nx-pad: ";
        bool counted = false;
        while (!stopping_) {
            asio::ip::tcp::socket socket(executor);
            auto [ec] =
                co_await socket.async_connect(endpoint_, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                ++failed_connects_;
            } else {
                ++open_;
                if (!slow && !counted) counted = true, note(established_);
                if (slow) {
                    for (std::size_t sent = 0; !stopping_; ++sent) {
                        const char byte = sent < kHead.size() ? kHead[sent] : 'a';
                        auto [wec, n] = co_await asio::async_write(
                            socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
                        if (wec) break;
                        if (!counted) counted = true, note(established_);
                        timer.expires_after(tick_);
                        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    }
                } else {
                    char byte = 0;
                    co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                    asio::as_tuple(asio::use_awaitable));
                }
                --open_;
                if (!stopping_) note(closed_);
            }
            timer.expires_after(tick_);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    boost::asio::io_context io_{1};
    boost::asio::ip::tcp::endpoint endpoint_;
    std::chrono::milliseconds tick_;
    const std::uint64_t wanted_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    std::atomic<int> failed_connects_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t established_ = 0; // guarded
    std::uint64_t closed_ = 0;      // guarded
    std::thread thread_;
};

} // namespace quarn_core::test
