#pragma once
// A blocking WebSocket client for the event stream tests and the fan-out benchmark. Beast's
// WebSocket stream lives in ws_client.cpp only: every test unit that includes this header would
// otherwise parse and instantiate it again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn_core::test {

class WsClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Connects and shakes hands; `ok()` tells whether the server switched protocols.
    WsClient(std::uint16_t port, Headers headers, int receive_buffer = 0);
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool ok() const;
    unsigned status() const;
    std::string subprotocol() const;
    // The next text frame, or nothing when the stream ended (see `closed_by_server`).
    std::optional<std::string> read();
    // The server sent a Close frame.
    bool closed_by_server() const;
    // The code of the server's Close frame; 0 when it gave none.
    std::uint16_t close_code() const;
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quarn_core::test
