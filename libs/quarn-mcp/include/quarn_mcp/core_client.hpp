#pragma once
// The bridge's one way to the Core: a channel call over the Core's loopback HTTP channel API
// with the agent token, answered with the reply envelope. A small HTTP/1.1 client of its own,
// on loopback only, with a deadline on every call so that a stalled Core cannot hold a session.
#include "quarn_json/value.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_mcp::core_client {

// A call's whole time: past it the call ends as unreachable.
inline constexpr std::chrono::milliseconds kCallDeadline{30'000};
// Largest reply body read; the library list of a large library stays well below it.
inline constexpr std::size_t kReplyBodyLimit = 64u << 20;

struct CoreCallError {
    enum class Kind : std::uint8_t { ChannelError, Unreachable, NotConnected };
    Kind kind = Kind::Unreachable;
    std::string detail; // the Core's text (ChannelError) or the reason (Unreachable)

    static CoreCallError channel(std::string text) { return {Kind::ChannelError, std::move(text)}; }
    static CoreCallError unreachable(std::string detail) {
        return {Kind::Unreachable, std::move(detail)};
    }
    static CoreCallError not_connected() { return {Kind::NotConnected, {}}; }

    std::string display() const;
};

using CoreResult = std::expected<quarn_json::Value, CoreCallError>;

// Shared by every call of the program; implementations hold nothing mutable.
class CoreClient {
public:
    virtual ~CoreClient() = default;
    virtual CoreResult invoke(std::string_view channel, quarn_json::Array args) = 0;
    // Texts that must never reach an audit line: the agent token in use, when one is known.
    virtual std::vector<std::string> secrets() = 0;
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool valid_channel_name(std::string_view channel);

// An "http" address on a loopback host ("localhost", 127.0.0.0/8, ::1), as its parts.
struct LoopbackUrl {
    std::string host;      // brackets removed
    std::string authority; // as written in the address, for the Host header
    std::uint16_t port = 80;
    std::string path; // the base path, without trailing "/"
};
std::optional<LoopbackUrl> parse_loopback_url(std::string_view url);

// The reply envelope read as the bridge applies it.
CoreResult decode_envelope(const quarn_json::Value& value);

// One HTTP exchange's outcome below the envelope.
struct HttpReply {
    unsigned status = 0;
    std::string body;
};
struct SendError {
    bool connect_failed = false; // nothing listens there (or the address cannot be reached)
    std::string text;
};
std::expected<HttpReply, SendError> post(const LoopbackUrl& base, std::string_view channel,
                                         std::string_view token, std::string_view body,
                                         std::chrono::milliseconds deadline);

// The body of a reply: the envelope's data or failure.
CoreResult read_envelope(const HttpReply& reply);

// The fixed client of QUARN_CORE_URL and QUARN_CORE_TOKEN.
class HttpCoreClient final : public CoreClient {
public:
    HttpCoreClient(std::string base_url, std::string token,
                   std::chrono::milliseconds deadline = kCallDeadline);
    CoreResult invoke(std::string_view channel, quarn_json::Array args) override;
    std::vector<std::string> secrets() override;

    // One call to this address; a failed connection is `not_connected` when asked.
    static CoreResult call(std::string_view base_url, std::string_view token,
                           std::string_view channel, const quarn_json::Array& args,
                           std::chrono::milliseconds deadline, bool refused_is_not_connected);

private:
    std::string base_url_;
    std::string token_;
    std::chrono::milliseconds deadline_;
};

} // namespace quarn_mcp::core_client
