#include "quarn_core/vexlo/routes.hpp"

#include "quarn_core/vexlo/stores.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"

#include <array>

namespace quarn_core::vexlo {

namespace memo = vexlo_protocol::pair::memo;

namespace {

class Writer final : public vexlo_protocol::pair::store::AtomicWrite {
public:
    std::expected<void, std::error_code> write(const std::filesystem::path& path,
                                               std::string_view bytes) const override {
        return stores::StorageAtomic{}.write(path, bytes);
    }
};

// The memo keys digests as bytes; the Core's verb route hands them over as hexadecimal text.
std::array<unsigned char, 32> digest_bytes(std::string_view hex) {
    std::array<unsigned char, 32> out{};
    const auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 0;
    };
    for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<unsigned char>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
    return out;
}

MemoAnswer answer_of(const memo::Seen& seen) {
    if (auto* replay = std::get_if<memo::Replay>(&seen)) return MemoReplay{replay->data};
    if (std::holds_alternative<memo::Conflict>(seen)) return MemoConflict{};
    return MemoNew{};
}

PairRow core_row(const vexlo_protocol::pair::pair_row::PairRow& r) {
    return PairRow{r.pair_id,      r.caller_id, r.caller_name,
                   r.token_sha256, r.scopes,    std::to_string(r.created_at),
                   r.revoked};
}

} // namespace

server::Response to_response(const vexlo_protocol::pair::reply::RouteReply& reply) {
    server::Response r;
    r.status = reply.status;
    r.body = quarn_json::to_string(reply.body);
    r.set("content-type", "application/json");
    for (const auto& [name, value] : reply.headers)
        r.set(name, value);
    return r;
}

std::expected<std::shared_ptr<VexloRoutes>, std::string>
VexloRoutes::make(const std::filesystem::path& folder, std::optional<std::string> intro,
                  std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
                  std::shared_ptr<VerbHandler> verbs, Options options) {
    auto store = vexlo_protocol::pair::pairs::PairStore::open(folder, std::make_shared<Writer>());
    auto state = vexlo_protocol::pair::state::VexloRoutes::make(
        std::move(store), std::move(intro), std::move(consent), std::move(options));
    if (!state) return std::unexpected(std::string("the vexlo intro secret is not acceptable"));
    return std::shared_ptr<VexloRoutes>(new VexloRoutes(std::move(state), std::move(verbs)));
}

Lookup VexloRoutes::lookup(std::string_view bearer) const {
    auto found = state_->lookup(bearer);
    Lookup out;
    using Kind = vexlo_protocol::pair::pairs::PairLookup::Kind;
    out.match = found.kind == Kind::Active    ? TokenMatch::Active
                : found.kind == Kind::Revoked ? TokenMatch::Revoked
                                              : TokenMatch::None;
    if (found.row) out.row = core_row(*found.row);
    return out;
}

MemoAnswer VexloRoutes::memo_seen(std::string_view ns, std::string_view verb,
                                  std::string_view handoff_id, std::string_view body_digest) {
    const auto key = memo::key(ns, verb, handoff_id);
    const auto hash = digest_bytes(body_digest);
    return state_->with_memo([&](memo::Memo& m) {
        auto seen = m.seen(key, hash);
        // This entry point does not wait: a key in flight reads as fresh and stays marked.
        return answer_of(seen);
    });
}

boost::asio::awaitable<MemoAnswer> VexloRoutes::memo_claim(std::string ns, std::string verb,
                                                           std::string handoff_id,
                                                           std::string body_digest) {
    const auto key = memo::key(ns, verb, handoff_id);
    const auto hash = digest_bytes(body_digest);
    for (;;) {
        const auto epoch = settled_.epoch();
        auto seen = state_->with_memo([&](memo::Memo& m) { return m.seen(key, hash); });
        if (!std::holds_alternative<memo::Pending>(seen)) co_return answer_of(seen);
        ++waiting_;
        co_await settled_.wait_after(epoch);
        --waiting_;
    }
}

void VexloRoutes::memo_remember(std::string_view ns, std::string_view verb,
                                std::string_view handoff_id, std::string_view body_digest,
                                quarn_json::Value data) {
    const auto key = memo::key(ns, verb, handoff_id);
    const auto hash = digest_bytes(body_digest);
    state_->with_memo([&](memo::Memo& m) {
        m.remember(key, hash, std::move(data));
        return 0;
    });
    settled_.notify_all();
}

void VexloRoutes::memo_release(std::string_view ns, std::string_view verb,
                               std::string_view handoff_id) {
    const auto key = memo::key(ns, verb, handoff_id);
    state_->with_memo([&](memo::Memo& m) {
        m.release(key);
        return 0;
    });
    settled_.notify_all();
}

std::expected<bool, std::string> VexloRoutes::revoke(std::string_view pair_id) {
    auto revoked = state_->revoke(pair_id);
    if (!revoked) return std::unexpected(revoked.error().text());
    return *revoked;
}

std::optional<server::Response>
VexloRoutes::refuse_from_head(const server::Request& request) const {
    if (request.method != "POST" || request.path != "/v1/vexlo/pair") return std::nullopt;
    // The pair route's first step: the caller knows this run's intro secret.
    const auto intro = server::header(request.headers, "x-vexlo-intro");
    if (intro && quarn_contract::digest::same_secret(*intro, state_->intro())) return std::nullopt;
    return to_response(vexlo_protocol::pair::reply::coded("unauthorized"));
}

boost::asio::awaitable<server::Response> VexloRoutes::other(server::Request request) {
    namespace routes = vexlo_protocol::pair::routes;
    const server::Headers headers = request.headers;
    routes::HeaderFn header = [headers](std::string_view name) {
        return server::header(headers, name);
    };
    const bool post = request.method == "POST";
    if (request.path == "/v1/vexlo/pair" || request.path == "/v1/vexlo/unpair") {
        if (!post) {
            server::Response r;
            r.status = 405;
            r.set("allow", "POST");
            co_return r;
        }
        if (request.path == "/v1/vexlo/unpair")
            co_return to_response(routes::unpair(*state_, header));
        if (request.body_status != server::BodyStatus::Complete) {
            server::Response r;
            r.status = 413;
            co_return r;
        }
        std::optional<vexlo_protocol::pair::caller::Peer> peer;
        if (request.endpoints)
            peer = vexlo_protocol::pair::caller::Peer{
                request.endpoints->peer_address, request.endpoints->peer_port,
                request.endpoints->local_address, request.endpoints->local_port};
        co_return to_response(
            co_await routes::pair(state_, header, std::move(request.body), std::move(peer)));
    }
    co_return to_response(routes::not_found());
}

} // namespace quarn_core::vexlo
