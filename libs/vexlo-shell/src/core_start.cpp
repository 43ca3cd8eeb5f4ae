#include "vexlo_shell/core_start.hpp"
#include "quarn_contract/random.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    return quarn_contract::random::token_hex(32);
}

std::expected<Listener, std::error_code> reserve_loopback() {
    // The error is taken before the socket is closed, which may change errno.
    auto fail = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
    quarn_storage::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail();
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
    if (::listen(fd.get(), 128) != 0) return fail();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail();
    return Listener(fd.release(), ntohs(bound.sin_port));
}

} // namespace vexlo_shell::core_start
