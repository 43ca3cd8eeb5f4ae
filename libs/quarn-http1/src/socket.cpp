#include "quarn_http1/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn_http1::socket {

namespace {

constexpr std::size_t kReceiveSize = 16 * 1024;

int remaining_ms(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: less than a millisecond left is still a wait, never a deadline passed early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::unexpected<Failure> io(int e) {
    return std::unexpected(Failure{Failure::Kind::Io, Error::CutShort, e});
}
std::unexpected<Failure> timed_out() {
    return std::unexpected(Failure{Failure::Kind::TimedOut, Error::CutShort, 0});
}

} // namespace

std::string Failure::text() const {
    switch (kind) {
    case Kind::Closed:
        return "connection closed";
    case Kind::CutShort:
        return "connection closed inside the message";
    case Kind::TimedOut:
        return "operation timed out";
    case Kind::Io:
        return std::strerror(errno_value);
    case Kind::Http:
        return std::string(describe(error));
    }
    return {};
}

bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
        if (ms == 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;
    }
}

std::expected<int, Failure> connect(const sockaddr* address, socklen_t length,
                                    Clock::time_point deadline) {
    UniqueFd owned(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned) return io(errno);
    const int fd = owned.get();
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) return io(errno);
        if (!wait_ready(fd, POLLOUT, deadline)) return timed_out();
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return io(errno);
        if (err != 0) return io(err);
    }
    return owned.release();
}

std::expected<void, Failure> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline)) return timed_out();
            continue;
        }
        return io(n < 0 ? errno : EPIPE);
    }
    return {};
}

std::expected<bool, Failure> Stream::feed_received(Reader& reader, Phase phase) {
    const bool done = inbox_.feed(reader, phase);
    if (const auto e = reader.error()) return std::unexpected(Failure{Failure::Kind::Http, *e, 0});
    return done;
}

std::expected<bool, Failure> Stream::take_received(Reader& reader, Phase phase) {
    return feed_received(reader, phase);
}

std::expected<std::size_t, Failure> Stream::receive(Clock::time_point deadline) {
    char chunk[kReceiveSize];
    for (;;) {
        if (!wait_ready(fd_, POLLIN, deadline)) return timed_out();
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            inbox_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
            return static_cast<std::size_t>(n);
        }
        if (n == 0) return 0;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return io(errno);
    }
}

std::expected<void, Failure> Stream::read_until(Reader& reader, Phase phase,
                                                Clock::time_point deadline) {
    for (;;) {
        auto fed = feed_received(reader, phase);
        if (!fed) return std::unexpected(fed.error());
        if (*fed) return {};
        auto got = receive(deadline);
        if (!got) return std::unexpected(got.error());
        if (*got > 0) continue;
        const bool started = reader.started();
        if (!reader.close())
            return std::unexpected(Failure{
                started ? Failure::Kind::CutShort : Failure::Kind::Closed, Error::CutShort, 0});
        if (reached(reader, phase)) return {};
        return std::unexpected(Failure{Failure::Kind::CutShort, Error::CutShort, 0});
    }
}

bool Stream::wait_for_message(Clock::time_point deadline) {
    return !inbox_.empty() || wait_ready(fd_, POLLIN, deadline);
}

} // namespace quarn_http1::socket
