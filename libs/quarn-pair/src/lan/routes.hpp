#pragma once
// The LAN listener's routes as its connections see them (not part of the library's interface):
// the shared route state, the request as the bounded reader read it, the replies the routes
// make, the guard on a request's head and the router. The connection writes the replies and
// hands an upgrade to the event stream; nothing here knows the TLS stream.
#include "quarn_pair/lan.hpp"

#include "quarn_async/watch.hpp"
#include "quarn_http1/reader.hpp"
#include "quarn_http1/write.hpp"
#include "quarn_storage/fd.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarn_pair::lan {

namespace media {

inline constexpr std::size_t kChunk = 65'536;

struct Opened {
    std::uint64_t len = 0;
    std::array<std::uint8_t, 32> digest{};
    std::shared_ptr<const quarn_storage::UniqueFd> fd;
};

// The SHA-256 of each served file, kept while its length and modification time stay.
class Digests {
public:
    // Blocking: the file opened, and its digest from the cache or read through.
    std::expected<Opened, std::error_code> open(const std::filesystem::path& path);

private:
    struct Entry {
        std::uint64_t len;
        std::int64_t modified;
        std::array<std::uint8_t, 32> digest;
    };
    std::mutex m_;
    std::map<std::string, Entry> map_;
};

} // namespace media

namespace guard {

struct LanState {
    std::shared_ptr<service::PairService> service;
    std::shared_ptr<CoreForward> forward;
    std::shared_ptr<media::Digests> digests;
    std::shared_ptr<quarn_async::Watch<bool>> stop;
    std::size_t body_limit = 0;
};

} // namespace guard

namespace routes {

using guard::LanState;

// A request as the bounded reader read it; the body once it has been taken.
struct Request {
    quarn_http1::Head head;
    std::string body;

    std::string_view path() const;
    // The first value of the field named `lower_name`.
    std::optional<std::string_view> header(std::string_view lower_name) const;
};

// A reply whose body is whole; the connection adds its length and the connection's close.
struct Response {
    unsigned status = 200;
    quarn_http1::Fields fields;
    std::string body;
};

// A reply whose body is `count` bytes of an open file from `first` on.
struct MediaReply {
    unsigned status = 200;
    quarn_http1::Fields fields;
    std::shared_ptr<const quarn_storage::UniqueFd> fd;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

struct Upgrade {
    service::types::DeviceCtx device;
};

using Reply = std::variant<Response, MediaReply, Upgrade>;

enum class BodyFault { None, TooLarge, Unreadable };

// The guard, from the request's head alone: a refusal, or the device the request acts for (none
// on the open pairing paths).
std::expected<std::optional<service::types::DeviceCtx>, Response> guard_head(const LanState& s,
                                                                             const Request& req);

// The route, once the guard has passed the request.
boost::asio::awaitable<Reply> handle(const LanState& s, const Request& req, BodyFault fault,
                                     const boost::asio::ip::address& peer,
                                     std::optional<service::types::DeviceCtx> device);

} // namespace routes

namespace events {
// A WebSocket handshake: "upgrade" among the Connection tokens of a GET of HTTP/1.1 or later,
// "websocket" among the Upgrade tokens (the WebSocket layer's own rule).
bool asks_upgrade(const quarn_http1::Head& head);
} // namespace events

} // namespace quarn_pair::lan
