#include "vexlo_protocol/routes.hpp"

#include "vexlo_protocol/manifest.hpp"
#include "vexlo_protocol/scan.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_process/procfs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace vexlo_protocol::pair::reply {

unsigned status_of(std::string_view code) {
    if (code == "bad_request" || code == "api_version_unsupported") return 400;
    if (code == "unauthorized") return 401;
    if (code == "not_found") return 404;
    if (code == "idempotency_conflict") return 409;
    if (code == "pair_expired") return 410;
    if (code == "resource_locked") return 423;
    if (code == "pair_rate_limited") return 429;
    return 403;
}

RouteReply reply(unsigned status, quarn_json::Value value) {
    RouteReply r;
    r.status = status;
    r.body = std::move(value);
    r.headers.emplace_back("cache-control", "no-store");
    return r;
}

RouteReply ok(unsigned status, quarn_json::Value data) {
    quarn_json::Object o;
    o.emplace("ok", true);
    o.emplace("data", std::move(data));
    return reply(status, quarn_json::Value(std::move(o)));
}

RouteReply refuse(const RouteRefusal& refusal) {
    quarn_json::Object o;
    o.emplace("ok", false);
    o.emplace("error", refusal.message);
    o.emplace("code", refusal.code);
    auto r = reply(status_of(refusal.code), quarn_json::Value(std::move(o)));
    if (refusal.code == "unauthorized") r.headers.emplace_back("www-authenticate", "Bearer");
    return r;
}

RouteReply coded(std::string_view code) {
    std::string message(code);
    for (auto& c : message)
        if (c == '_') c = ' ';
    return refuse({std::string(code), std::move(message)});
}

RouteReply store_failure(std::string_view message) {
    quarn_json::Object o;
    o.emplace("ok", false);
    o.emplace("error", message);
    return reply(500, quarn_json::Value(std::move(o)));
}

} // namespace vexlo_protocol::pair::reply

namespace vexlo_protocol::pair::wire {

namespace {

struct PairFrom {
    std::string id;
    std::string name;
    std::string version;
    std::uint64_t api_version = 0;
    std::string exe;
    static constexpr std::string_view json_name = "PairFrom";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() {
        using quarn_json::field;
        return std::tuple{field("id", &PairFrom::id), field("name", &PairFrom::name),
                          field("version", &PairFrom::version),
                          field("apiVersion", &PairFrom::api_version),
                          field("exe", &PairFrom::exe)};
    }
};

struct PairVerbs {
    std::vector<std::string> send;
    std::vector<std::string> receive;
    static constexpr std::string_view json_name = "PairVerbs";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() {
        using quarn_json::field;
        return std::tuple{field("send", &PairVerbs::send).defaulted(),
                          field("receive", &PairVerbs::receive).defaulted()};
    }
};

struct PairBody {
    std::uint64_t v = 0;
    PairFrom from;
    PairVerbs verbs;
    std::string nonce;
    static constexpr std::string_view json_name = "PairBody";
    static constexpr bool json_positional = false;
    static constexpr auto json_fields() {
        using quarn_json::field;
        return std::tuple{field("v", &PairBody::v), field("from", &PairBody::from),
                          field("verbs", &PairBody::verbs), field("nonce", &PairBody::nonce)};
    }
};

RouteRefusal bad(std::string message) {
    return {"bad_request", std::move(message)};
}

} // namespace

bool printable(std::string_view text) {
    if (text.empty() || text.size() > 512) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto cp = quarn_json::utf8::decode_at(text, i);
        if (!cp.valid) return false;
        if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;
        i += cp.length;
    }
    return true;
}

std::variant<ConsentRequest, RouteRefusal> pair_request(std::string_view text) {
    auto body = quarn_json::from_text<PairBody>(text);
    if (!body) return bad("pair request: " + body.error().display());
    if (body->v != 1 || body->from.api_version != 1)
        return RouteRefusal{"api_version_unsupported",
                            "pair request v and from.apiVersion must be 1"};
    if (!manifest::check::is_vexlo_id(body->from.id)) return bad("from.id is not a vexlo id");
    for (const auto* t : {&body->from.name, &body->from.version, &body->from.exe, &body->nonce})
        if (!printable(*t))
            return bad("from.name, from.version, from.exe and nonce must be 1-512 printable "
                       "characters");
    for (const auto* list : {&body->verbs.send, &body->verbs.receive})
        for (const auto& verb : *list)
            if (!manifest::check::is_known_verb(verb))
                return bad("unknown verb " + manifest::error::debug_quoted(verb));
    return ConsentRequest{body->from.id,    body->from.name,     body->from.version, body->from.exe,
                          body->verbs.send, body->verbs.receive, std::nullopt};
}

} // namespace vexlo_protocol::pair::wire

namespace vexlo_protocol::pair::caller {

namespace {

// The address of a /proc/net/tcp* "ADDR:PORT" text as numeric bytes and the port.
struct Endpoint {
    std::array<unsigned char, 16> bytes{};
    std::size_t length = 0;
    std::uint16_t port = 0;
};

std::optional<Endpoint> from_proc(std::string_view text, bool v6) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Endpoint e;
    e.length = v6 ? 16 : 4;
    if (!quarn_process::procfs::address_bytes(text.substr(0, colon), e.bytes.data(), v6 ? 4 : 1))
        return std::nullopt;
    unsigned long port = 0;
    try {
        port = std::stoul(std::string(text.substr(colon + 1)), nullptr, 16);
    } catch (...) {
        return std::nullopt;
    }
    e.port = static_cast<std::uint16_t>(port);
    return e;
}

std::optional<Endpoint> from_numeric(const std::string& address, std::uint16_t port, bool v6) {
    Endpoint e;
    e.port = port;
    if (!v6) {
        in_addr a{};
        if (::inet_pton(AF_INET, address.c_str(), &a) == 1) {
            e.length = 4;
            std::memcpy(e.bytes.data(), &a, 4);
            return e;
        }
        return std::nullopt;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        e.length = 16;
        std::memcpy(e.bytes.data(), &a6, 16);
        return e;
    }
    // An IPv4 peer on a dual-stack socket reads as ::ffff:a.b.c.d in tcp6.
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) == 1) {
        e.length = 16;
        e.bytes[10] = 0xff;
        e.bytes[11] = 0xff;
        std::memcpy(e.bytes.data() + 12, &a, 4);
        return e;
    }
    return std::nullopt;
}

bool same(const Endpoint& a, const Endpoint& b) {
    return a.length == b.length && a.port == b.port &&
           std::memcmp(a.bytes.data(), b.bytes.data(), a.length) == 0;
}

// The inode of the caller's own socket: the row whose local end is the peer and whose remote
// end is this listener's side of the connection.
std::optional<std::uint64_t> peer_inode(const Peer& peer) {
    for (bool v6 : {false, true}) {
        auto text = quarn_process::procfs::read_small_file(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!text) continue;
        auto want_local = from_numeric(peer.address, peer.port, v6);
        auto want_remote = from_numeric(peer.local_address, peer.local_port, v6);
        if (!want_local || !want_remote) continue;
        for (const auto& row : quarn_process::procfs::tcp_rows(*text)) {
            if (row.size() < 10) continue;
            auto local = from_proc(row[1], v6);
            auto remote = from_proc(row[2], v6);
            if (!local || !remote || !same(*local, *want_local) || !same(*remote, *want_remote))
                continue;
            try {
                const auto inode = std::stoull(row[9]);
                if (inode != 0) return inode;
            } catch (...) {
            }
        }
    }
    return std::nullopt;
}

} // namespace

Verified verify(const Peer& peer, std::string_view claimed_id,
                const std::optional<siblings::roots::VexloRoots>& roots) {
    Verified out;
    auto inode = peer_inode(peer);
    if (!inode) return out;
    out.pid = quarn_process::procfs::holder_of_socket(*inode);
    if (!out.pid) return out;
    auto image = siblings::proc_linux::process_image(*out.pid);
    if (!image) return out;
    out.exe = image->native();
    if (!roots || !manifest::check::is_vexlo_id(claimed_id)) return out;
    auto dir = roots->app_dir(claimed_id);
    if (!dir) return out;
    auto registered = siblings::registry::read_one(*dir, std::string(claimed_id));
    out.matches = registered && registered->manifest.id == claimed_id &&
                  siblings::proc_check::same_path(*image, registered->manifest.launch.path);
    return out;
}

} // namespace vexlo_protocol::pair::caller

namespace vexlo_protocol::pair::state {

std::shared_ptr<VexloRoutes> VexloRoutes::make(pairs::PairStore store,
                                               std::optional<std::string> intro,
                                               std::shared_ptr<seams::Consent> consent,
                                               Options options) {
    if (intro && !token::intro_acceptable(*intro)) return nullptr;
    std::string secret = intro ? std::move(*intro) : store::generate_token();
    return std::shared_ptr<VexloRoutes>(new VexloRoutes(std::move(store), std::move(secret),
                                                        std::move(consent), std::move(options)));
}

VexloRoutes::VexloRoutes(pairs::PairStore store, std::string intro,
                         std::shared_ptr<seams::Consent> consent, Options options)
    : intro_(std::move(intro)), consent_(std::move(consent)), options_(std::move(options)),
      store_(std::move(store)), memo_(options_.now) {}

std::vector<pairs::PairRow> VexloRoutes::pairs() const {
    std::lock_guard lock(store_mutex_);
    return store_.rows();
}

pairs::PairLookup VexloRoutes::lookup(std::string_view token) const {
    std::lock_guard lock(store_mutex_);
    return store_.lookup(token);
}

std::expected<bool, pairs::StoreError> VexloRoutes::revoke(std::string_view pair_id) {
    std::lock_guard lock(store_mutex_);
    return store_.revoke(pair_id);
}

void VexloRoutes::forgive(std::string_view caller_id) {
    with_memo([&](memo::Memo& m) {
        m.forgive(caller_id);
        return 0;
    });
}

std::expected<std::pair<pairs::PairRow, std::string>, pairs::StoreError>
VexloRoutes::mint(std::string_view caller_id, std::string_view caller_name,
                  std::vector<std::string> scopes) {
    std::lock_guard lock(store_mutex_);
    return store_.mint(caller_id, caller_name, std::move(scopes));
}

} // namespace vexlo_protocol::pair::state

namespace vexlo_protocol::pair::routes {

namespace {
constexpr std::string_view kTarget = "vexlo_protocol::pair::routes_verbs";
constexpr std::string_view kRoutesTarget = "vexlo_protocol::pair::routes";
constexpr auto kDecline = std::chrono::seconds(86400);
} // namespace

std::variant<pairs::PairRow, reply::RouteReply> sibling(state::VexloRoutes& routes,
                                                        const HeaderFn& header) {
    auto authorization = header("authorization");
    std::optional<std::string> bearer;
    if (authorization) bearer = token::bearer_from_header(*authorization);
    if (!bearer) return reply::coded("unauthorized");
    auto found = routes.lookup(*bearer);
    if (found.kind == pairs::PairLookup::Kind::NotFound || !found.row)
        return reply::coded("unauthorized");
    if (found.kind == pairs::PairLookup::Kind::Revoked)
        return reply::refuse({"device_revoked", "this pairing was revoked"});
    return std::move(*found.row);
}

boost::asio::awaitable<reply::RouteReply> pair(std::shared_ptr<state::VexloRoutes> routes,
                                               HeaderFn header, std::string body,
                                               std::optional<caller::Peer> peer) {
    using namespace boost::asio::experimental::awaitable_operators;
    // 1. The caller knows this run's intro secret.
    auto intro = header("x-vexlo-intro");
    if (!intro || !token::token_matches(*intro, routes->intro()))
        co_return reply::coded("unauthorized");
    // 2. The request.
    auto checked = wire::pair_request(body);
    if (auto* refusal = std::get_if<RouteRefusal>(&checked)) co_return reply::refuse(*refusal);
    auto request = std::get<ConsentRequest>(std::move(checked));
    const std::string caller_id = request.app_id;
    const std::string caller_name = request.name;
    const std::vector<std::string> scopes = request.sends;
    // 3. Rate limit, 4. a decline of the last day.
    if (!routes->with_memo([&](memo::Memo& m) { return m.allow_attempt(caller_id); }))
        co_return reply::refuse({"pair_rate_limited", "too many pair requests; wait a minute"});
    auto quiet = routes->with_memo([&](memo::Memo& m) { return m.quiet(caller_id); });
    if (quiet && *quiet < kDecline)
        co_return reply::refuse({"pair_denied", "the user declined this app in the last 24 hours"});
    // The user sees the executable /proc names, and "Verified" only when it is the one the
    // caller's registered manifest launches.
    if (peer) {
        auto verified = caller::verify(*peer, caller_id, routes->options().roots);
        if (verified.exe) request.exe = *verified.exe;
        if (verified.matches)
            request.verification = "the calling program is the one registered for " + caller_id;
    }
    // 5. Ask, for at most the consent wait; a late answer is dropped.
    auto [sender, receiver] = quarn_async::oneshot<seams::Decision>();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<state::VexloRoutes> routes, ConsentRequest request,
           quarn_async::OneshotSender<seams::Decision> sender) -> boost::asio::awaitable<void> {
            auto decision = co_await routes->consent().ask(std::move(request));
            sender.send(decision);
        }(routes, std::move(request), std::move(sender)),
        boost::asio::detached);
    boost::asio::steady_timer timer(executor, routes->options().consent_wait);
    auto first = co_await (receiver.receive() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 1)
        co_return reply::refuse({"pair_expired", "the user did not answer within 60 s"});
    auto decided = std::get<0>(first);
    if (!decided || *decided != seams::Decision::Allow) {
        routes->with_memo([&](memo::Memo& m) {
            m.deny(caller_id);
            return 0;
        });
        co_return reply::refuse({"pair_denied", "the user declined the pairing"});
    }
    // 6. Mint.
    auto minted = routes->mint(caller_id, caller_name, scopes);
    if (!minted) {
        quarn_log::error(kTarget, "vexlo pair not stored: " + minted.error().text());
        co_return reply::store_failure("could not store the pair");
    }
    quarn_json::Object data;
    data.emplace("pairId", minted->first.pair_id);
    data.emplace("token", minted->second);
    quarn_json::Array granted;
    for (const auto& s : minted->first.scopes)
        granted.emplace_back(s);
    data.emplace("scopes", std::move(granted));
    co_return reply::ok(200, quarn_json::Value(std::move(data)));
}

reply::RouteReply unpair(state::VexloRoutes& routes, const HeaderFn& header) {
    auto guarded = sibling(routes, header);
    if (auto* refused = std::get_if<reply::RouteReply>(&guarded)) return std::move(*refused);
    const auto& row = std::get<pairs::PairRow>(guarded);
    auto revoked = routes.revoke(row.pair_id);
    if (!revoked) {
        quarn_log::error(kRoutesTarget, "vexlo unpair not stored: " + revoked.error().text());
        return reply::store_failure("could not store the unpair");
    }
    quarn_json::Object data;
    data.emplace("pairId", row.pair_id);
    return reply::ok(200, quarn_json::Value(std::move(data)));
}

reply::RouteReply not_found() {
    return reply::coded("not_found");
}

} // namespace vexlo_protocol::pair::routes
