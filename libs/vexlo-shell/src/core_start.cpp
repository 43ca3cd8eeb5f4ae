#include "vexlo_shell/core_start.hpp"

#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstdlib>

namespace vexlo_shell::core_start {

quarn_json::Value CoreInfo::to_value() const {
    quarn_json::Object o;
    auto put = [&](const char* key, const std::optional<std::string>& v) {
        o[key] = v ? quarn_json::Value(*v) : quarn_json::Value(nullptr);
    };
    put("url", url);
    put("token", token);
    put("error", error);
    return o;
}

std::string CoreInfo::to_json() const {
    return quarn_json::to_string(to_value());
}

std::string new_token() {
    unsigned char bytes[32];
    if (RAND_priv_bytes(bytes, sizeof bytes) != 1) {
        std::fputs("the operating system's random source failed; no session token\n", stderr);
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Listener, std::error_code> reserve_loopback() {
    auto fail = [](int fd) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return std::unexpected(std::error_code(err, std::system_category()));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(-1);
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(fd);
    if (::listen(fd, 128) != 0) return fail(fd);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(fd);
    return Listener(fd, ntohs(bound.sin_port));
}

} // namespace vexlo_shell::core_start
