// The LAN listener's pure rules: admission, tokens, content types, arguments, track ids (its
// byte ranges are read by the one Range rule of quarn-http1).
#include "quarn_pair/lan.hpp"

#include "quarn_pair/net.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"

namespace quarn_pair::lan {

namespace {

bool visible(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string_view trim(std::string_view s) noexcept {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ws(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

namespace accept {
bool lan_addr_allowed(const boost::asio::ip::address& address, bool allow_loopback) noexcept {
    const auto a = net::unmapped(address);
    if (net::is_private_addr(a)) return true;
    return allow_loopback && a.is_loopback();
}
} // namespace accept

namespace guard {

std::optional<std::string> bearer(std::optional<std::string_view> authorization) {
    if (!authorization || !visible(*authorization)) return std::nullopt;
    const auto space = authorization->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!quarn_json::ascii::iequals(authorization->substr(0, space), "Bearer")) return std::nullopt;
    const auto token = trim(authorization->substr(space + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

bool open_path(std::string_view path) noexcept {
    return path == "/v1/pair/claim" || path == "/v1/pair/refresh" ||
           (path.size() > 14 && path.starts_with("/v1/pair/claim/"));
}

} // namespace guard

namespace reply {

bool is_json(std::optional<std::string_view> content_type) {
    if (!content_type || !visible(*content_type)) return false;
    const auto type = trim(content_type->substr(0, content_type->find(';')));
    return quarn_json::ascii::iequals(type, "application/json");
}

unsigned wire_status(error::WireCode code) noexcept {
    using error::WireCode;
    switch (code) {
    case WireCode::PairExpired:
        return 410;
    case WireCode::PairRateLimited:
        return 429;
    case WireCode::TokenExpired:
        return 401;
    case WireCode::ApiVersionUnsupported:
        return 400;
    default:
        return 403;
    }
}

} // namespace reply

namespace invoke {

std::expected<std::vector<quarn_json::Value>, Refusal>
parse_args(std::optional<std::string_view> content_type, std::string_view body) {
    if (trim(body).empty()) return std::vector<quarn_json::Value>{};
    if (!reply::is_json(content_type))
        return std::unexpected(Refusal{415, "content-type must be application/json"});
    auto parsed = quarn_json::parse(body);
    if (!parsed) return std::unexpected(Refusal{400, "args are not valid JSON"});
    if (!parsed->is_array()) return std::unexpected(Refusal{400, "args must be a JSON array"});
    if (parsed->get_array().size() > 16) return std::unexpected(Refusal{400, "too many args"});
    const auto& a = parsed->get_array();
    return std::vector<quarn_json::Value>(a.begin(), a.end());
}

std::expected<std::optional<std::string>, Refusal>
idempotency_key(std::optional<std::string_view> header) {
    if (!header) return std::optional<std::string>{};
    const auto& v = *header;
    bool ok = v.size() == 36;
    for (std::size_t i = 0; ok && i < v.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            ok = v[i] == '-';
        else
            ok = quarn_json::ascii::is_digit(v[i]) || (v[i] >= 'a' && v[i] <= 'f');
    }
    if (!ok)
        return std::unexpected(
            Refusal{400, "bad_request: idempotency key must be a lower-case UUID"});
    return std::optional<std::string>(std::string(v));
}

} // namespace invoke

namespace media {
bool valid_track_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id)
        if (!quarn_json::ascii::is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}
} // namespace media

} // namespace quarn_pair::lan
