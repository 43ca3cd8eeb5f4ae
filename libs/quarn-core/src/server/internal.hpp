#pragma once
// Pieces of the server shared between its translation units.
#include "quarn_core/server.hpp"
#include "quarn_core/server/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace quarn_core::server {

namespace shell_http {
struct Shell;
// Whether the path is one of the three shell routes.
bool claims(std::string_view path);
inline constexpr std::size_t kBodyLimit = 1'048'576;
// The shell routes' guard on the request head; an answer when refused.
std::optional<Response> admit(const Shell& shell, const Request& request);
boost::asio::awaitable<Response> serve(std::shared_ptr<Shell> shell, Request request);
std::shared_ptr<Shell> make_shell(const CoreState& state, std::shared_ptr<ShellRoutes> routes);
} // namespace shell_http

namespace vexlo_http {
bool claims(std::string_view path);
std::optional<Response> admit(const CoreState& state, const Request& request);
// What a sibling route reads of a body at most: a verb's body up to the listener's limit; a pair
// request, an unpair and anything else (a few hundred bytes), 64 KiB. A process that holds no
// pairing reaches only these.
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;
std::size_t body_limit(const CoreState& state, const Request& request);
// The refusal that a sibling request's head alone decides, answered before any body is read: a
// verb call without a live pairing ("unauthorized", "device_revoked", as the verb route answers
// it), a pair request without the intro secret. None: the body is read and the route runs.
std::optional<Response> refuse_from_head(const CoreState& state, const Request& request);
boost::asio::awaitable<Response> serve(CoreState state, Request request);
} // namespace vexlo_http

// The routes one listener serves.
struct Router {
    CoreState state;
    std::shared_ptr<MediaRoutes> media;
    std::shared_ptr<shell_http::Shell> shell;
};

// The readers' tests of eight bytes at once: each byte of `kWordOnes` is 1, of `kWordHigh` 0x80.
inline constexpr std::uint64_t kWordOnes = 0x0101010101010101, kWordHigh = 0x8080808080808080;

// The eight bytes at `p` as one word, the first of them its lowest byte.
inline std::uint64_t word_at(const char* p) {
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Whether each of the eight bytes at `p` is 0x20-0x7E, tested in one word. A tab is not: a word
// that fails is for the caller to look at byte by byte.
inline bool printable_word(const char* p) {
    const std::uint64_t w = word_at(p);
    const std::uint64_t low = (w - kWordOnes * 0x20) & ~w & kWordHigh;
    const std::uint64_t high = ((w + kWordOnes * (127 - 0x7E)) | w) & kWordHigh;
    return (low | high) == 0;
}

// Percent-decodes a path segment; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view segment);

} // namespace quarn_core::server
