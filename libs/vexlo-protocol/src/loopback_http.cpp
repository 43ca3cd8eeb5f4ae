#include "vexlo_protocol/loopback_http.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace vexlo_protocol::loopback_http {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

std::string os_error(int e) {
    return std::strerror(e);
}

std::optional<std::string> wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = remaining_ms(deadline);
        if (ms == 0) return std::string("operation timed out");
        const int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) return std::string("operation timed out");
        return std::nullopt;
    }
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

// A chunked body, or none when it is not complete yet (or malformed: `bad` set).
std::optional<std::string> unchunk(std::string_view raw, bool& bad) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto eol = raw.find("\r\n", at);
        if (eol == std::string_view::npos) return std::nullopt;
        std::size_t size = 0;
        try {
            size = std::stoul(std::string(raw.substr(at, eol - at)), nullptr, 16);
        } catch (...) {
            bad = true;
            return std::nullopt;
        }
        at = eol + 2;
        if (size == 0) return out;
        if (raw.size() < at + size + 2) return std::nullopt;
        out.append(raw.substr(at, size));
        at += size + 2;
    }
}

} // namespace

const std::string* Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::expected<Reply, std::string>
post(std::uint16_t port, std::string_view target,
     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return std::unexpected(os_error(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
        if (auto e = wait_for(s.fd, POLLOUT, deadline)) return std::unexpected(*e);
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(os_error(err));
    }
    std::string request =
        "POST " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
        "\r\ncontent-type: application/json\r\n" +
        "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n";
    for (const auto& [n, v] : headers)
        request += n + ": " + v + "\r\n";
    request += "\r\n";
    request.append(body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto e = wait_for(s.fd, POLLOUT, deadline)) return std::unexpected(*e);
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        sent += static_cast<std::size_t>(n);
    }

    std::string raw;
    std::optional<std::size_t> head_end;
    Reply reply;
    std::size_t length = 0;
    bool has_length = false;
    bool chunked = false;
    char buf[16384];
    for (;;) {
        if (head_end) {
            const std::string_view rest = std::string_view(raw).substr(*head_end);
            if (has_length && rest.size() >= length) {
                reply.body = std::string(rest.substr(0, length));
                return reply;
            }
            if (chunked) {
                bool bad = false;
                if (auto whole = unchunk(rest, bad)) {
                    reply.body = std::move(*whole);
                    return reply;
                }
                if (bad) return std::unexpected(std::string("malformed chunked body"));
            }
        }
        if (auto e = wait_for(s.fd, POLLIN, deadline)) return std::unexpected(*e);
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) {
            if (!head_end)
                return std::unexpected(std::string("connection closed before the reply"));
            if (has_length || chunked) return std::unexpected(std::string("reply cut short"));
            reply.body = raw.substr(*head_end);
            return reply;
        }
        raw.append(buf, static_cast<std::size_t>(n));
        if (raw.size() > kMaxReply) return std::unexpected(std::string("reply too large"));
        if (!head_end) {
            const auto end = raw.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head_end = end + 4;
            const std::string_view head = std::string_view(raw).substr(0, end);
            const auto first = head.find("\r\n");
            const std::string_view status_line = head.substr(0, first);
            if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12)
                return std::unexpected(std::string("not an HTTP reply"));
            try {
                reply.status =
                    static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
            } catch (...) {
                return std::unexpected(std::string("not an HTTP reply"));
            }
            std::size_t at = first == std::string_view::npos ? head.size() : first + 2;
            while (at < head.size()) {
                auto eol = head.find("\r\n", at);
                if (eol == std::string_view::npos) eol = head.size();
                const auto line = head.substr(at, eol - at);
                const auto colon = line.find(':');
                if (colon != std::string_view::npos) {
                    std::string name = lower(std::string(line.substr(0, colon)));
                    std::string value = trim(line.substr(colon + 1));
                    if (name == "content-length") {
                        try {
                            length = std::stoull(value);
                            has_length = true;
                        } catch (...) {
                            return std::unexpected(std::string("bad content-length"));
                        }
                    }
                    if (name == "transfer-encoding" &&
                        lower(value).find("chunked") != std::string::npos)
                        chunked = true;
                    reply.headers.emplace_back(std::move(name), std::move(value));
                }
                at = eol + 2;
            }
            if (chunked) has_length = false;
        }
    }
}

} // namespace vexlo_protocol::loopback_http
