#pragma once
// What a sidecar answers: the head at once, the body as a stream of chunks or whole.
#include "quarn_sidecar/timing.hpp"
#include "quarn_sidecar/transport/error.hpp"
#include "quarn_sidecar/transport/limits.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_sidecar::transport::response {

// Lowercase names; values that are not visible ASCII (tab allowed) are left out.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The next piece of the body, none at its end, or what broke it.
using Chunk = std::expected<std::optional<std::string>, TransportError>;

class BodySource {
public:
    virtual ~BodySource() = default;
    virtual boost::asio::awaitable<Chunk> next_chunk() = 0;
};

struct RawResponse {
    std::uint16_t status = 0;
    Headers headers;
    std::unique_ptr<BodySource> body;
};

// The first header named `name`, ignoring ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct TransportResponse {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;

    bool ok() const noexcept { return status >= 200 && status <= 299; }
    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    // The body read as a record (or any type with a codec); a reader error, not a transport one.
    template <class T> quarn_json::Result<T> json() const { return quarn_json::from_text<T>(body); }
    quarn_json::Result<quarn_json::Value> json_value() const { return quarn_json::parse(body); }
};

class TransportStream {
public:
    TransportStream(RawResponse response, std::optional<std::uint64_t> max_bytes,
                    limits::Limits limits, std::shared_ptr<timing::Timing> timing)
        : status_(response.status), headers_(std::move(response.headers)),
          body_(std::move(response.body)), max_bytes_(max_bytes), limits_(std::move(limits)),
          timing_(std::move(timing)) {}

    std::uint16_t status() const noexcept { return status_; }
    const Headers& headers() const noexcept { return headers_; }
    std::uint64_t received() const noexcept { return received_; }

    // The next chunk under the exchange's limits; TooLarge once the body passes max_bytes.
    boost::asio::awaitable<Chunk> chunk();
    // Every chunk up to the end.
    boost::asio::awaitable<std::expected<TransportResponse, TransportError>> collect();

private:
    std::uint16_t status_;
    Headers headers_;
    std::unique_ptr<BodySource> body_;
    std::optional<std::uint64_t> max_bytes_;
    limits::Limits limits_;
    std::shared_ptr<timing::Timing> timing_;
    std::uint64_t received_ = 0;
};

} // namespace quarn_sidecar::transport::response
