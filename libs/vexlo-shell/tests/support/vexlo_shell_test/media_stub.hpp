#pragma once
// A stand-in for the Core's media routes on 127.0.0.1: each connection gets the answer the test
// set, and the text of each request whose head arrived whole is kept for the test to look at.
#include "quarn_test/loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexlo_test {

class MediaStub {
public:
    // What one connection is sent: the whole answer (status line, headers, body), and whether
    // the connection is then kept open, unfinished, until the client closes it or the stub
    // stops (an answer cut short, so that the client must ask for the rest by range). With
    // `rest`, the answer is sent in two parts: `bytes` at once, then what `rest` gives once it
    // returns (it may wait for the test), on the same connection.
    struct Reply {
        std::string bytes;
        bool hold = false;
        std::function<std::string()> rest = {};
    };
    using Replies = std::function<Reply(const std::string& request)>;
    // Given the request text, the whole answer to write.
    using Answer = std::function<std::string(const std::string& request)>;

    explicit MediaStub(Answer answer)
        : MediaStub(Replies([answer = std::move(answer)](const std::string& request) {
              return Reply{answer(request), false};
          })) {}
    explicit MediaStub(Replies replies) : replies_(std::move(replies)) {
        fd_ = quarn_test::bind_loopback(0, {.listen = true});
        if (fd_ < 0) throw std::runtime_error("MediaStub: no listener on 127.0.0.1");
        port_ = quarn_test::bound_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~MediaStub() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        {
            std::lock_guard lock(mutex_);
            for (int c : open_)
                ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : connections_)
            t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Each connection on its own thread, so that a held answer does not keep the others waiting.
    void serve() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            connections_.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        // A connection closed before its request's head was whole asked nothing: one the client
        // opened as the program was stopped, say.
        if (req.find("\r\n\r\n") == std::string::npos) {
            std::lock_guard lock(mutex_);
            std::erase(open_, c);
            ::close(c);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        const Reply out = replies_(req);
        bool sent = send_all(c, out.bytes);
        if (sent && out.rest) sent = send_all(c, out.rest());
        if (sent && out.hold)
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
        std::lock_guard lock(mutex_);
        std::erase(open_, c);
        ::close(c);
    }

    static bool send_all(int c, const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    Replies replies_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
    std::vector<std::thread> connections_;
};

// Bytes 0..n-1 as a recognisable pattern.
inline std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

} // namespace vexlo_test
