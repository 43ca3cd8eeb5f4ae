#pragma once
// The Host rule of the loopback servers: a request names this machine's loopback interface and
// the port it reached, so a page of some other site whose name a resolver points at 127.0.0.1
// (DNS rebinding) is refused.
#include <cstdint>
#include <string_view>

namespace quarn_http1 {

// "127.0.0.1:<port>", "localhost:<port>" in any case, or "[::1]:<port>", with exactly that port.
bool loopback_host(std::string_view host, std::uint16_t port);

} // namespace quarn_http1
