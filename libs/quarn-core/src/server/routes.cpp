// The Core routes' rules, free of the HTTP library: the guard, the envelopes, the channel route
// and its argument reading.
#include "internal.hpp"

#include "quarn_core/auth.hpp"
#include "quarn_core/server.hpp"
#include "quarn_core/tracing.hpp"
#include "quarn_core/vexlo.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

namespace quarn_core::server {

namespace {
constexpr std::string_view kRouteTarget = "quarn_core::server";

using quarn_json::ascii::iequals;
using namespace std::string_view_literals;
} // namespace

// ---- Headers ---------------------------------------------------------------------------------

namespace {
// Eight bytes at a time: a byte of 'A'-'Z' gets bit 5; one with its high bit set is no letter.
void lower_word(char* c) {
    std::uint64_t w = word_at(c);
    const std::uint64_t low7 = w & ~kWordHigh;
    const std::uint64_t from_a = low7 + kWordOnes * (0x80 - 'A');     // high bit: at least 'A'
    const std::uint64_t past_z = low7 + kWordOnes * (0x80 - 'Z' - 1); // high bit: above 'Z'
    w |= ((from_a ^ past_z) & ~w & kWordHigh) >> 2;
    std::memcpy(c, &w, 8);
}
void lower_in_place(char* c, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            c[i] = quarn_json::ascii::to_lower(c[i]);
        return;
    }
    for (std::size_t i = 0; i + 8 < n; i += 8)
        lower_word(c + i);
    lower_word(c + n - 8); // the last eight, again where they overlap: lower case stays lower
}
} // namespace

void Headers::add(std::string_view name, std::string_view value) {
    const auto at = static_cast<std::uint32_t>(text_.size());
    const auto name_size = static_cast<std::uint32_t>(name.size());
    text_.append(name).append(value);
    lower_in_place(text_.data() + at, name_size);
    spans_.push_back(
        Span{at, name_size, at + name_size, static_cast<std::uint32_t>(value.size()), false});
}

void Headers::add_in_head(std::size_t name_at, std::size_t name_size, std::size_t value_at,
                          std::size_t value_size) {
    spans_.push_back(
        Span{static_cast<std::uint32_t>(name_at), static_cast<std::uint32_t>(name_size),
             static_cast<std::uint32_t>(value_at), static_cast<std::uint32_t>(value_size), true});
}

void Headers::keep_head(std::string_view head) {
    text_.assign(head);
    for (const Span& s : spans_)
        lower_in_place(text_.data() + s.name_at, s.name_size);
}

namespace {
// The bytes of two names of `n` bytes alike, a word at a time: names are short, and the C
// library's memcmp behind a string comparison costs a call and its set-up on every field looked
// at, several times a request.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    auto half = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (word_at(a + i) != word_at(b + i)) return false;
        // The last eight, overlapping the word before where they must.
        return word_at(a + n - 8) == word_at(b + n - 8);
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Names are kept in lower case and asked for in lower case: a plain comparison settles most.
bool same_name(std::string_view stored, std::string_view asked) {
    return stored.size() == asked.size() &&
           (same_bytes(stored.data(), asked.data(), stored.size()) || iequals(stored, asked));
}
} // namespace

const Headers::Span* Headers::first(std::string_view name) const noexcept {
    for (const Span& s : spans_)
        if (same_name(name_of(s), name)) return &s;
    return nullptr;
}

std::optional<std::string_view> Headers::first_raw(std::string_view name) const {
    if (const Span* s = first(name)) return value_of(*s);
    return std::nullopt;
}

std::optional<std::string_view> Headers::first_visible(std::string_view name) const {
    const Span* s = first(name);
    if (!s) return std::nullopt;
    const std::string_view value = value_of(*s);
    if (!s->visible && !visible_ascii(value)) return std::nullopt;
    return value;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Span& s : spans_)
        if (same_name(name_of(s), name)) out.emplace_back(value_of(s));
    return out;
}

std::size_t Headers::count(std::string_view name) const {
    std::size_t n = 0;
    for (const Span& s : spans_)
        n += same_name(name_of(s), name) ? 1 : 0;
    return n;
}

Headers::Entry Headers::entry(std::size_t i) const noexcept {
    return {name_of(spans_[i]), value_of(spans_[i])};
}

std::vector<Headers::Entry> Headers::entries() const {
    std::vector<Entry> out;
    out.reserve(spans_.size());
    for (const Span& s : spans_)
        out.emplace_back(name_of(s), value_of(s));
    return out;
}

void Request::clear() {
    // A body this long is let go rather than kept for the connection's life.
    constexpr std::size_t kKeptBody = 64 * 1024;
    method.clear();
    target.clear();
    path.clear();
    authority.reset();
    headers.clear();
    if (body.capacity() > kKeptBody)
        body = std::string();
    else
        body.clear();
    body_status = BodyStatus::Complete;
    agent_caller = false;
}

bool visible_ascii(std::string_view text) {
    std::size_t i = 0;
    // Eight bytes at a time while none is below 0x20 or above 0x7E; a word with a tab (or a
    // byte out of range) is looked at byte by byte.
    for (; i + 8 <= text.size(); i += 8) {
        if (printable_word(text.data() + i)) continue;
        for (std::size_t k = i; k < i + 8; ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
        }
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    }
    return true;
}

std::optional<std::string_view> header_view(const Headers& headers, std::string_view name) {
    return headers.first_visible(name);
}

std::optional<std::string> header(const Headers& headers, std::string_view name) {
    if (auto v = header_view(headers, name)) return std::string(*v);
    return std::nullopt;
}

void Response::set(std::string_view name, std::string_view value) {
    for (auto& [n, v] : headers) {
        if (iequals(n, name)) {
            v = std::string(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::string(value));
}

void Response::append(std::string_view name, std::string_view value) {
    headers.emplace_back(std::string(name), std::string(value));
}

const std::string* Response::get(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

// ---- Errors and tokens -----------------------------------------------------------------------

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string CoreError::display() const {
    struct Visitor {
        std::string operator()(const NotLoopback& e) const {
            return "refusing to bind " + endpoint_text(e.addr) + ": Core only listens on loopback";
        }
        std::string operator()(const BadToken&) const {
            return "token must be at least 32 characters of [A-Za-z0-9._~-]";
        }
        std::string operator()(const Bind& e) const {
            return "could not bind " + endpoint_text(e.addr) + ": " + e.error.message();
        }
        std::string operator()(const Server& e) const { return "server failed: " + e.error; }
        std::string operator()(const Join& e) const {
            return "server task did not complete: " + e.error;
        }
    };
    return std::visit(Visitor{}, value_);
}

std::expected<std::string, CoreError> checked_token(std::optional<std::string> token) {
    if (!token) return auth::generate_token();
    if (token->size() < 32) return std::unexpected(CoreError(CoreError::BadToken{}));
    for (const char c : *token) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '~' || c == '-';
        if (!ok) return std::unexpected(CoreError(CoreError::BadToken{}));
    }
    return std::move(*token);
}

CoreState CoreState::create(std::shared_ptr<registry::Registry> registry, events::EventBus bus,
                            std::string token, origin::OriginPolicy origins, std::uint16_t port) {
    CoreState s{std::move(registry),
                std::move(bus),
                std::make_shared<const auth::ExpectedToken>(std::move(token)),
                std::make_shared<const origin::OriginPolicy>(std::move(origins)),
                std::make_shared<ShutdownFlag>(false),
                agent_token::AgentToken(),
                kDefaultMaxBody,
                nullptr,
                port,
                ConnectionLimits{}};
    return s;
}

CoreState CoreState::with_vexlo(std::shared_ptr<vexlo::SiblingRoutes> routes) const {
    CoreState s = *this;
    s.vexlo = std::move(routes);
    return s;
}

// ---- Replies ---------------------------------------------------------------------------------

namespace {
Response json_reply(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.reserve(3);
    r.headers.emplace_back("content-type"sv, "application/json"sv);
    r.headers.emplace_back("cache-control"sv, "no-store"sv);
    r.body = std::move(body);
    return r;
}
Response failure(unsigned status, std::string text) {
    return envelope(status, quarn_contract::envelope::ipc_err(std::move(text)));
}
} // namespace

Response envelope(unsigned status,
                  const quarn_contract::envelope::IpcResult<quarn_json::Value>& result) {
    return json_reply(status, quarn_contract::envelope::reply_text(result));
}

Response envelope_json(unsigned status, const quarn_json::Value& body) {
    return json_reply(status, quarn_json::to_string(body));
}

Response coded(unsigned status, std::string_view error, std::string_view code) {
    quarn_json::Object o;
    o.reserve(3);
    o.emplace("ok", false);
    o.emplace("error", error);
    o.emplace("code", code);
    return envelope_json(status, quarn_json::Value(std::move(o)));
}

void add_cors(Response& response, std::string_view origin) {
    response.set("access-control-allow-origin", origin);
    response.append("vary", "Origin");
}

Response health() {
    return json_reply(200,
                      R"({"ok":true,"data":{"name":"quarn-core","version":"0.0.1","api":"v1"}})");
}

Response not_found() {
    return failure(404, "not found");
}

// ---- Admission -------------------------------------------------------------------------------

std::optional<std::string_view> presented_token(const Headers& headers, bool allow_subprotocol) {
    if (auto auth = header_view(headers, "authorization")) {
        if (auto bearer = auth::bearer_from_header(*auth)) return bearer;
    }
    if (!allow_subprotocol) return std::nullopt;
    constexpr std::string_view kPrefix = "quarn.bearer.";
    for (std::string_view value : headers.all("sec-websocket-protocol")) {
        if (!visible_ascii(value)) continue;
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string_view::npos) comma = value.size();
            auto item =
                quarn_contract::unicode::trim_white_space(value.substr(start, comma - start));
            if (item.starts_with(kPrefix)) {
                auto token = item.substr(kPrefix.size());
                if (token.empty()) return std::nullopt;
                return token;
            }
            start = comma + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::string> request_host(const Request& request) {
    if (auto host = header(request.headers, "host")) return host;
    return request.authority;
}

Admission guard_request(const CoreState& state, Request& request) {
    Admission out;
    // Views into the request: this runs for every request, and none of these is kept.
    std::optional<std::string_view> host = header_view(request.headers, "host");
    if (!host && request.authority) host = *request.authority;
    const auto raw_origin = request.headers.first_raw("origin");
    std::optional<std::string_view> origin_text;
    if (raw_origin) origin_text = request.headers.first_visible("origin").value_or("null");
    const auto fetch_site = header_view(request.headers, "sec-fetch-site");

    if (auto refusal = state.origins->check(host, state.port, origin_text, fetch_site)) {
        const auto text = origin::display(*refusal);
        tracing::warn(kRouteTarget, "refused request: " + std::string(text),
                      {{"path", request.path}});
        out.answer = failure(403, std::string(text));
        return out;
    }

    auto with_cors = [&](Response r) {
        if (raw_origin) add_cors(r, *raw_origin);
        return r;
    };

    if (request.method == "OPTIONS"sv) {
        if (raw_origin && request.headers.contains("access-control-request-method")) {
            Response r;
            r.status = 204;
            r = with_cors(std::move(r));
            r.set("access-control-allow-methods", "GET, POST");
            r.set("access-control-allow-headers", "authorization, content-type");
            r.set("access-control-max-age", "600");
            out.answer = std::move(r);
        } else {
            out.answer = failure(405, "method not allowed");
        }
        return out;
    }

    if (request.path == "/v1/health"sv) {
        if (raw_origin) out.cors_origin = *raw_origin;
        return out;
    }

    const auto credential = presented_token(request.headers, request.path == "/v1/events"sv);
    if (credential) {
        if (state.token->matches(*credential)) {
            if (raw_origin) out.cors_origin = *raw_origin;
            return out;
        }
        if (state.vexlo && state.vexlo->lookup(*credential).match == vexlo::TokenMatch::Active) {
            out.answer =
                with_cors(coded(403, "a sibling token is valid on /v1/vexlo only", "scope_denied"));
            return out;
        }
        if (state.agent_token.matches(*credential)) {
            if (request.method == "POST"sv && request.path.starts_with("/v1/ipc/")) {
                request.agent_caller = true;
                return out;
            }
            out.answer = coded(403, "an agent token is valid on /v1/ipc only", "scope_denied");
            return out;
        }
    }
    Response r = with_cors(failure(401, "unauthorized"));
    r.set("www-authenticate", "Bearer");
    out.answer = std::move(r);
    return out;
}

// ---- Channel route ---------------------------------------------------------------------------

std::expected<registry::Args, std::pair<unsigned, std::string>> parse_args(const Headers& headers,
                                                                           std::string_view body) {
    using Refusal = std::pair<unsigned, std::string>;
    // The body within JSON's white space (a plain scan: the standard library's looks each byte
    // up in the set with a call of its own).
    auto json_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0, last = body.size();
    while (first < last && json_space(body[first]))
        ++first;
    while (last > first && json_space(body[last - 1]))
        --last;
    if (first == last) return registry::Args{};
    auto content_type = header_view(headers, "content-type");
    bool json = false;
    if (content_type) {
        std::string_view ct = *content_type;
        ct = ct.substr(0, ct.find(';'));
        ct = quarn_contract::unicode::trim_white_space(ct);
        json = ct == "application/json"sv || iequals(ct, "application/json");
    }
    if (!json) return std::unexpected(Refusal{415, "content-type must be application/json"});
    // No arguments: what most calls send, answered without building a document.
    if (body.substr(first, last - first) == "[]") return registry::Args{};
    auto doc =
        quarn_json::parse(body, quarn_json::ParseOptions{quarn_json::DuplicateKeys::LastWins});
    if (!doc) return std::unexpected(Refusal{400, "args are not valid JSON"});
    if (!doc->is_array()) return std::unexpected(Refusal{400, "args must be a JSON array"});
    auto& array = doc->get_array();
    if (array.size() > kMaxArgs) return std::unexpected(Refusal{400, "too many args"});
    std::vector<quarn_json::Value> values;
    values.reserve(array.size());
    for (auto& v : array)
        values.push_back(std::move(v));
    return registry::Args(std::move(values));
}

std::variant<ChannelCall, Response> prepare_call(std::string channel, const Request& request) {
    if (!registry::valid_channel_name(channel)) return failure(400, "channel name is invalid");
    if (request.agent_caller && !agent_token::agent_may_call(channel))
        return coded(403, agent_token::refusal(channel), "native_required");
    if (request.body_status == BodyStatus::TooLarge)
        return failure(413, "request body is too large");
    if (request.body_status == BodyStatus::Unreadable ||
        request.body_status == BodyStatus::Malformed)
        return failure(400, "request body could not be read");
    auto args = parse_args(request.headers, request.body);
    if (!args) return failure(args.error().first, std::move(args.error().second));

    ChannelCall call{std::move(channel), {}, std::move(*args)};
    call.context.channel = call.channel;
    call.context.origin = header(request.headers, "origin");
    call.context.caller =
        request.agent_caller ? registry::CallerKind::Agent : registry::CallerKind::Session;
    if (request.agent_caller && request.endpoints) {
        const auto& e = *request.endpoints;
        call.context.connection =
            registry::Connection{e.peer_address, e.peer_port, e.local_address, e.local_port};
    }
    return call;
}

Response call_reply(std::string_view channel, registry::DispatchOutcome outcome) {
    if (std::holds_alternative<registry::UnknownChannel>(outcome))
        return failure(404, registry::unknown_channel_text(channel));
    if (auto* value = std::get_if<quarn_json::Value>(&outcome))
        return envelope(200, quarn_contract::envelope::ipc_ok(std::move(*value)));
    return failure(200, std::get<registry::HandlerError>(outcome).message);
}

namespace {

// A text answer's pieces in the reply's envelope, some 256 KiB at a time.
class PiecesStream final : public BodyStream {
public:
    explicit PiecesStream(registry::JsonText text) : text_(std::move(text)) {}

    boost::asio::awaitable<std::expected<std::string, std::error_code>> next() override {
        constexpr std::size_t kPiece = 256 * 1024;
        std::string out;
        if (ended_) co_return out;
        if (!started_) {
            out += kHead;
            started_ = true;
        }
        while (at_ < text_.pieces.size() && out.size() < kPiece)
            out += text_.pieces[at_++];
        if (at_ == text_.pieces.size()) {
            out += '}';
            ended_ = true;
        }
        co_return out;
    }

    static constexpr std::string_view kHead = R"({"ok":true,"data":)";

private:
    registry::JsonText text_;
    std::size_t at_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

} // namespace

Response text_call_reply(registry::TextResult result) {
    if (!result) return failure(200, std::move(result.error().message));
    static_assert(PiecesStream::kHead.size() + 1 == registry::kEnvelopeRoom);
    if (!result->pieces.empty()) {
        std::size_t size = registry::kEnvelopeRoom;
        for (const auto piece : result->pieces)
            size += piece.size();
        Response r = json_reply(200, {});
        r.headers.emplace_back("content-length", std::to_string(size));
        r.declared_length = true;
        r.stream = std::make_shared<PiecesStream>(std::move(*result));
        return r;
    }
    std::string body = std::move(result->text);
    body.insert(0, PiecesStream::kHead);
    body += '}';
    return json_reply(200, std::move(body));
}

} // namespace quarn_core::server
