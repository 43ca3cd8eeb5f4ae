#include "quarn_http1/host.hpp"

#include "quarn_json/ascii.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace quarn_http1 {

bool loopback_host(std::string_view host, std::uint16_t port) {
    // Checked in place, since every request asks.
    std::array<char, 8> digits;
    const std::string_view p(
        digits.data(),
        static_cast<std::size_t>(
            std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr - digits.data()));
    if (host.size() <= p.size() || !host.ends_with(p) || host[host.size() - p.size() - 1] != ':')
        return false;
    const std::string_view name = host.substr(0, host.size() - p.size() - 1);
    return name == "127.0.0.1" || quarn_json::ascii::iequals(name, "localhost") || name == "[::1]";
}

} // namespace quarn_http1
