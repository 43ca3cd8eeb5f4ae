#include "vexlo_protocol/outbox.hpp"

#include "vexlo_protocol/loopback_http.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace vexlo_protocol::pair::launch {

boost::asio::awaitable<std::expected<void, std::error_code>>
SpawnLauncher::launch(std::string path) {
    quarn_process::Spec spec;
    spec.program = path;
    spec.in = quarn_process::Stdio::null();
    spec.out = quarn_process::Stdio::null();
    spec.err = quarn_process::Stdio::null();
    spec.die_with_parent = false;
    spec.kill_at_exit = false;
    auto launched = quarn_process::launch(spec);
    if (!launched) co_return std::unexpected(launched.error().error);
    std::thread([process = std::move(launched->process)] { (void)process->reap(); }).detach();
    co_return std::expected<void, std::error_code>{};
}

} // namespace vexlo_protocol::pair::launch

namespace vexlo_protocol::pair::outbox {

using Kind = SendError::Kind;

std::string SendError::message() const {
    switch (kind) {
    case Kind::Disabled:
        return "vexlo siblings are not enabled in this host";
    case Kind::NoSuchTrack:
        return "no such track: " + a;
    case Kind::NotInstalled:
        return a + " is not installed";
    case Kind::NotAccepted:
        return a + " does not accept " + b + " v1 from this app";
    case Kind::DidNotStart:
        return a + " did not start";
    case Kind::Declined:
        return "the pairing with " + a + " was declined";
    case Kind::Refused:
        return a + " refused: " + b + ": " + c;
    case Kind::Unreachable:
        return "could not reach " + a + ": " + b;
    case Kind::NoPending:
        return "no pending handoff " + a + " (it expired or was never kept)";
    case Kind::TokenStorage:
        return "pair token storage: " + a;
    case Kind::Cancelled:
        return "the hand-off to " + a + " was cancelled";
    }
    return {};
}

std::string SendError::code() const {
    switch (kind) {
    case Kind::Disabled:
        return "disabled";
    case Kind::NoSuchTrack:
        return "no_track";
    case Kind::NotInstalled:
        return "not_installed";
    case Kind::NotAccepted:
        return "not_accepted";
    case Kind::DidNotStart:
        return "did_not_start";
    case Kind::Declined:
        return "declined";
    case Kind::Refused:
        return b;
    case Kind::Unreachable:
        return "transport";
    case Kind::NoPending:
        return "not_pending";
    case Kind::TokenStorage:
        return "vault";
    case Kind::Cancelled:
        return "cancelled";
    }
    return {};
}

namespace {

constexpr std::string_view kNetTarget = "vexlo_protocol::pair::outbox_net";

std::string text_or_empty(const quarn_json::Value& data, std::string_view key) {
    if (!data.is_object()) return {};
    const auto* v = data.get_object().if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string own_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return quarn_storage::utf8::lossy(p.native());
}

void step(const SendWatch& watch, std::string_view name) {
    if (watch.step) watch.step(name);
}

bool cancelled(const SendWatch& watch) {
    return watch.cancelled && watch.cancelled();
}

} // namespace

Outbox::Outbox(siblings::roots::VexloRoots roots, manifest::VexloPlugin manifest,
               std::shared_ptr<launch::Launcher> launcher,
               std::shared_ptr<launch::PairConfirm> confirm,
               std::shared_ptr<store::TokenStore> tokens,
               std::shared_ptr<correlate::Correlations> correlations)
    : roots_(std::move(roots)), manifest_(std::move(manifest)), launcher_(std::move(launcher)),
      confirm_(std::move(confirm)), tokens_(std::move(tokens)),
      correlations_(std::move(correlations)) {}

std::string Outbox::secret_name(std::string_view sibling_id) {
    return "vexlo." + quarn_contract::digest::sha256_hex(sibling_id).substr(0, 32);
}

std::vector<std::string> Outbox::sendable(const manifest::VexloPlugin& sibling) const {
    std::vector<std::string> out;
    for (const auto& offer : manifest_.verbs.offers)
        for (const auto& accept : sibling.verbs.accepts)
            if (accept.verb == offer.verb && accept.v == offer.v) {
                out.push_back(offer.verb);
                break;
            }
    return out;
}

boost::asio::awaitable<std::optional<siblings::scan::Sibling>>
Outbox::find(std::string target) const {
    auto roots = roots_;
    auto own = manifest_.id;
    std::optional<siblings::scan::Sibling> found;
    // A named callable: a temporary one in the awaited call is destroyed twice by GCC 12.
    auto scan = [roots, own, target]() {
        std::optional<siblings::scan::Sibling> hit;
        for (auto& s : siblings::scan::rescan(roots, own))
            if (s.registered.manifest.id == target) {
                hit = std::move(s);
                break;
            }
        return hit;
    };
    try {
        found = co_await quarn_async::run_blocking(std::move(scan));
    } catch (...) {
        found.reset();
    }
    co_return found;
}

boost::asio::awaitable<std::expected<manifest::run::VexloRun, SendError>>
Outbox::ready(const manifest::VexloPlugin& sibling, const SendWatch& watch) const {
    step(watch, "starting");
    auto started = co_await launcher_->launch(sibling.launch.path);
    if (!started) {
        quarn_log::warn(kNetTarget, "vexlo launch failed: " + started.error().message());
        co_return std::unexpected(SendError{Kind::DidNotStart, sibling.name, {}, {}});
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(sibling.launch.ready_timeout_ms);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        timer.expires_after(poll_interval_);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (cancelled(watch))
            co_return std::unexpected(SendError{Kind::Cancelled, sibling.id, {}, {}});
        step(watch, "starting");
        auto found = co_await find(sibling.id);
        if (found)
            if (auto* live = std::get_if<siblings::scan::Live>(&found->verdict))
                co_return live->advert;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(SendError{Kind::DidNotStart, sibling.name, {}, {}});
    }
}

boost::asio::awaitable<std::expected<std::string, SendError>>
Outbox::pair(const manifest::VexloPlugin& sibling, const manifest::run::VexloRun& advert) const {
    if (const auto confirmed = co_await confirm_->confirm(sibling); !confirmed)
        co_return std::unexpected(SendError{Kind::Declined, sibling.name, {}, {}});
    quarn_json::Object from;
    from.emplace("id", manifest_.id);
    from.emplace("name", manifest_.name);
    from.emplace("version", manifest_.version);
    from.emplace("apiVersion", 1);
    from.emplace("exe", own_exe());
    quarn_json::Array send;
    for (const auto& v : sendable(sibling))
        send.emplace_back(v);
    quarn_json::Array receive;
    for (const auto& offer : sibling.verbs.offers)
        for (const auto& accept : manifest_.verbs.accepts)
            if (accept.verb == offer.verb && accept.v == offer.v) {
                receive.emplace_back(offer.verb);
                break;
            }
    quarn_json::Object body;
    body.emplace("v", 1);
    body.emplace("nonce", handoff::uuid_v4());
    body.emplace("from", std::move(from));
    body.emplace("verbs",
                 quarn_json::Object{{"send", std::move(send)}, {"receive", std::move(receive)}});
    outbox_http::Prepared request;
    request.port = advert.port;
    request.path = "pair";
    request.headers = {{"x-vexlo-intro", advert.intro_secret}};
    request.body = quarn_json::to_string(quarn_json::Value(std::move(body)));
    request.timeout = std::chrono::seconds(75);
    auto answered = co_await outbox_http::exchange(std::move(request), sibling.id);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    const std::string token = text_or_empty(answered->data, "token");
    if (token.empty())
        co_return std::unexpected(
            SendError{Kind::Unreachable, sibling.id, "pair answer had no token", {}});
    // The token store may wait on the user's keyring (a busy bus, an unlock prompt): never on
    // the Core's own threads.
    auto keep = [tokens = tokens_, name = secret_name(sibling.id), token] {
        return tokens->set(name, token);
    };
    if (auto stored = co_await quarn_async::run_blocking(std::move(keep)); !stored)
        co_return std::unexpected(SendError{Kind::TokenStorage, stored.error(), {}, {}});
    co_return token;
}

boost::asio::awaitable<std::expected<Delivered, SendError>>
Outbox::send(std::string target, handoff::Handoff handoff, SendWatch watch) const {
    const auto stop = [&] { return std::unexpected(SendError{Kind::Cancelled, target, {}, {}}); };
    if (cancelled(watch)) co_return stop();
    step(watch, "finding");
    auto found = co_await find(target);
    if (cancelled(watch)) co_return stop();
    if (!found) co_return std::unexpected(SendError{Kind::NotInstalled, target, {}, {}});
    const manifest::VexloPlugin sibling = found->registered.manifest;
    const auto verbs = sendable(sibling);
    if (std::find(verbs.begin(), verbs.end(), handoff.verb) == verbs.end())
        co_return std::unexpected(SendError{Kind::NotAccepted, target, handoff.verb, {}});
    manifest::run::VexloRun advert;
    if (auto* live = std::get_if<siblings::scan::Live>(&found->verdict)) {
        advert = live->advert;
    } else {
        auto up = co_await ready(sibling, watch);
        if (!up) co_return std::unexpected(std::move(up.error()));
        advert = std::move(*up);
    }
    auto read = [tokens = tokens_, name = secret_name(target)] { return tokens->get(name); };
    auto stored = co_await quarn_async::run_blocking(std::move(read));
    if (!stored) co_return std::unexpected(SendError{Kind::TokenStorage, stored.error(), {}, {}});
    std::string token;
    if (*stored) {
        token = **stored;
    } else {
        if (cancelled(watch)) co_return stop();
        step(watch, "pairing");
        auto paired = co_await pair(sibling, advert);
        if (!paired) co_return std::unexpected(std::move(paired.error()));
        token = std::move(*paired);
    }
    // The last point at which nothing has reached the sibling's verb route yet.
    if (cancelled(watch)) co_return stop();
    step(watch, "sending");
    if (auto wish = handoff.wants_reply()) correlations_->record(wish->first, wish->second, target);
    outbox_http::Prepared request;
    request.port = advert.port;
    request.path = "verb/" + handoff.verb;
    request.headers = {{"authorization", "Bearer " + token}};
    request.body = quarn_json::to_string(quarn_json::Value(handoff.body));
    request.timeout = std::chrono::seconds(30);
    auto answered = co_await outbox_http::exchange(std::move(request), advert.id);
    if (!answered) {
        const auto& e = answered.error();
        if (e.kind == Kind::Refused && (e.b == "device_revoked" || e.b == "unauthorized")) {
            auto forget = [tokens = tokens_, name = secret_name(target)] {
                return tokens->remove(name);
            };
            (void)co_await quarn_async::run_blocking(std::move(forget));
        }
        co_return std::unexpected(e);
    }
    co_return Delivered{text_or_empty(answered->data, "handoffId"),
                        text_or_empty(answered->data, "state"), answered->replayed};
}

} // namespace vexlo_protocol::pair::outbox

namespace vexlo_protocol::pair::outbox_http {

std::string url(const manifest::run::VexloRun& advert, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(advert.port) + "/v1/vexlo/" + std::string(path);
}

boost::asio::awaitable<std::expected<outbox::ExchangeReply, outbox::SendError>>
exchange(Prepared request, std::string who) {
    using outbox::SendError;
    auto post = [request]() {
        return loopback_http::post(request.port, "/v1/vexlo/" + request.path, request.headers,
                                   request.body, request.timeout);
    };
    auto sent = co_await quarn_async::run_blocking(std::move(post));
    if (!sent)
        co_return std::unexpected(SendError{SendError::Kind::Unreachable, who, sent.error(), {}});
    outbox::ExchangeReply out;
    const auto* replayed = sent->header("idempotency-replayed");
    out.replayed = replayed && *replayed == "true";
    auto parsed = quarn_json::parse(sent->body);
    if (!parsed)
        co_return std::unexpected(
            SendError{SendError::Kind::Unreachable, who, parsed.error().display(), {}});
    const quarn_json::Object* o = parsed->is_object() ? &parsed->get_object() : nullptr;
    const auto* okv = o ? o->if_contains("ok") : nullptr;
    if (okv && okv->is_bool() && okv->get_bool()) {
        const auto* data = o->if_contains("data");
        out.data = data ? *data : quarn_json::Value(nullptr);
        co_return out;
    }
    const auto member = [&](std::string_view k) {
        const auto* v = o ? o->if_contains(k) : nullptr;
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    const std::string code = member("code");
    if (code == "pair_denied" || code == "pair_expired")
        co_return std::unexpected(SendError{SendError::Kind::Declined, who, {}, {}});
    co_return std::unexpected(SendError{SendError::Kind::Refused, who, code, member("error")});
}

} // namespace vexlo_protocol::pair::outbox_http
