#pragma once
// A small blocking HTTP/1.1 client for 127.0.0.1 only: one POST per connection, a deadline for
// the whole exchange, and no proxy of any kind (it never reads proxy settings). The reply is read
// by the bounded reader: a head of 16 KiB, a decoded body of 1 MiB at most.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo_protocol::loopback_http {

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;
    const std::string* header(std::string_view name) const;
};

// The error is a short text ("connection refused", "timed out", ...).
std::expected<Reply, std::string>
post(std::uint16_t port, std::string_view target,
     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
     std::chrono::milliseconds timeout);

} // namespace vexlo_protocol::loopback_http
