#include "vexlo_protocol/routes.hpp"

#include "vexlo_protocol/manifest.hpp"
#include "vexlo_protocol/scan.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_log/log.hpp"
#include "quarn_process/holders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>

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
        return quarn_json::Fields{field("id", &PairFrom::id), field("name", &PairFrom::name),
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
        return quarn_json::Fields{field("send", &PairVerbs::send).defaulted(),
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
        return quarn_json::Fields{field("v", &PairBody::v), field("from", &PairBody::from),
                                  field("verbs", &PairBody::verbs),
                                  field("nonce", &PairBody::nonce)};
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
        if (quarn_contract::names::is_control(cp.value)) return false;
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

Verified verify(const Peer& peer, std::string_view claimed_id,
                const std::optional<siblings::roots::VexloRoots>& roots) {
    Verified out;
    out.identity = "exe:";
    auto looked =
        quarn_process::holders::look(peer.address, peer.port, peer.local_address, peer.local_port);
    if (!looked) return out;
    auto seen = std::make_shared<const quarn_process::holders::Seen>(std::move(*looked));
    out.seen = seen;
    std::vector<std::filesystem::path> images;
    for (const auto& holder : seen->holders) {
        out.pids.push_back(holder.pid);
        if (std::find(images.begin(), images.end(), holder.image) == images.end())
            images.push_back(holder.image);
    }
    if (images.empty()) return out;
    std::string shown;
    for (const auto& image : images) {
        out.identity += image.native() + '\n';
        shown += (shown.empty() ? "" : ", ") + image.native();
    }
    out.exe = std::move(shown);
    // One process, known whole, and it and its socket of the user this program runs as: a
    // process of another user is never taken for the registered program.
    const auto user = static_cast<std::uint32_t>(::geteuid());
    if (!seen->whole || seen->holders.size() != 1 || seen->socket.uid != user ||
        !seen->holders.front().uids.all(user))
        return out;
    if (!roots || !manifest::check::is_vexlo_id(claimed_id)) return out;
    auto dir = roots->app_dir(claimed_id);
    if (!dir) return out;
    auto registered = siblings::registry::read_one(*dir, std::string(claimed_id));
    out.matches = registered && registered->manifest.id == claimed_id &&
                  siblings::proc_check::same_path(images.front(), registered->manifest.launch.path);
    if (out.matches) out.identity = std::string(claimed_id);
    return out;
}

bool still_holds(const Verified& who) {
    return !who.seen || quarn_process::holders::unchanged(*who.seen);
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

reply::RouteReply caller_changed(const std::string& caller_id) {
    quarn_log::warn(kTarget, "vexlo pair not handed over: the calling program changed",
                    {{"id", quarn_json::Value(caller_id)}});
    return reply::refuse(
        {"caller_changed", "the calling program changed while the user was asked"});
}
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
    if (!intro || !quarn_contract::digest::same_secret(*intro, routes->intro()))
        co_return reply::coded("unauthorized");
    // 2. The request.
    auto checked = wire::pair_request(body);
    if (auto* refusal = std::get_if<RouteRefusal>(&checked)) co_return reply::refuse(*refusal);
    auto request = std::get<ConsentRequest>(std::move(checked));
    const std::string caller_id = request.app_id;
    // Who asks: the processes /proc finds holding the caller's socket. The user sees their
    // executable, and "Verified" only when it is the one process and the program the caller's
    // registered manifest launches.
    caller::Verified unseen;
    unseen.identity = "exe:";
    const auto who = peer ? caller::verify(*peer, caller_id, routes->options().roots) : unseen;
    if (who.exe) request.exe = *who.exe;
    if (who.matches)
        request.verification = "the calling program is the one registered for " + caller_id;
    // No name shown in the question may turn the text around it.
    for (auto* text : {&request.name, &request.version, &request.exe})
        *text = quarn_contract::names::without_hidden(*text);
    const std::string caller_name = request.name;
    const std::vector<std::string> scopes = request.sends;
    // 3. Rate limit, 4. a decline of the last day: by the id the caller claims and by who it is.
    if (!routes->with_memo([&](memo::Memo& m) {
            return m.allow_attempt({caller_id, who.identity});
        }))
        co_return reply::refuse({"pair_rate_limited", "too many pair requests; wait a minute"});
    const auto quiet = routes->with_memo([&](memo::Memo& m) {
        auto by_id = m.quiet(caller_id);
        auto by_who = m.quiet(who.identity);
        return by_id ? by_id : by_who;
    });
    if (quiet && *quiet < kDecline)
        co_return reply::refuse({"pair_denied", "the user declined this app in the last 24 hours"});
    // Questions from every caller together, so that many ids or programs cannot fill the
    // screen with them.
    if (!routes->with_memo([](memo::Memo& m) { return m.allow_question(); }))
        co_return reply::refuse({"pair_rate_limited", "too many pair requests; wait a minute"});
    // 5. Ask, for at most the consent wait; a late answer is dropped. The question counts as
    // open until it is answered, however long after.
    auto [sender, receiver] = quarn_async::oneshot<seams::Decision>();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        [](std::shared_ptr<state::VexloRoutes> routes, ConsentRequest request,
           quarn_async::OneshotSender<seams::Decision> sender) -> boost::asio::awaitable<void> {
            struct Closed {
                state::VexloRoutes& routes;
                ~Closed() {
                    routes.with_memo([](memo::Memo& m) {
                        m.question_closed();
                        return 0;
                    });
                }
            } closed{*routes};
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
            m.deny(who.identity, caller_id);
            return 0;
        });
        co_return reply::refuse({"pair_denied", "the user declined the pairing"});
    }
    // 6. Mint, while the connection is held as the user was shown it, up to the answer: one
    // that another process has taken over or joined meanwhile gets no token. The look after the
    // mint is the last step before the answer is written.
    if (!caller::still_holds(who)) co_return caller_changed(caller_id);
    auto minted = routes->mint(caller_id, caller_name, scopes);
    if (!minted) {
        quarn_log::error(kTarget, "vexlo pair not stored: " + minted.error().text());
        co_return reply::store_failure("could not store the pair");
    }
    if (!caller::still_holds(who)) {
        if (auto revoked = routes->revoke(minted->first.pair_id); !revoked)
            quarn_log::error(kTarget, "vexlo pair not revoked after its caller changed: " +
                                          revoked.error().text());
        co_return caller_changed(caller_id);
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
