#pragma once
// The sibling-application routes as the Core sees them. Pairing, the pair store, the idempotency
// memo and the routes other than the verb route belong to the sibling protocol library; the
// Core reaches them through `SiblingRoutes` and serves the verb route itself with its own call
// context and verb handler.
#include "quarn_core/registry.hpp"
#include "quarn_core/server/http.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_core::vexlo {

// One granted pairing.
struct PairRow {
    std::string pair_id;
    std::string caller_id;
    std::string caller_name;
    std::string token_sha256;
    std::vector<std::string> scopes;
    std::string created_at;
    bool revoked = false;
};

enum class TokenMatch : std::uint8_t { Active, Revoked, None };

struct Lookup {
    TokenMatch match = TokenMatch::None;
    std::optional<PairRow> row;
};

// A verb request that passed the common checks.
struct CheckedVerb {
    std::uint64_t v = 0;
    std::string handoff_id;
    std::string sent_at;
    quarn_json::Object body;
};

struct NoHandler {};
struct Accepted {
    std::string status; // "queued" or "done"
};
struct Refused {
    std::string code;
    std::string message;
};
using VerbOutcome = std::variant<NoHandler, Accepted, Refused>;

class VerbHandler {
public:
    virtual ~VerbHandler() = default;
    // The protocol versions this verb supports; version 1 only unless a verb says otherwise.
    virtual std::vector<std::uint64_t> versions(std::string_view verb) const;
    virtual boost::asio::awaitable<VerbOutcome> handle(registry::CallContext context,
                                                       CheckedVerb request) = 0;
};

// What the idempotency memo remembers of a hand-off.
struct MemoNew {};
struct MemoReplay {
    quarn_json::Value data;
};
struct MemoConflict {};
using MemoAnswer = std::variant<MemoNew, MemoReplay, MemoConflict>;

// The protocol's route state (pair store, introduction secret, memo, consent prompt, verb
// handler), shared by the sibling listener's state and the running link.
class SiblingRoutes {
public:
    virtual ~SiblingRoutes() = default;
    // The pairing a bearer text belongs to (digests compared in constant time).
    virtual Lookup lookup(std::string_view bearer) const = 0;
    // Under the memo's lock: forget entries 24 hours old, then answer for this key and digest.
    virtual MemoAnswer memo_seen(std::string_view ns, std::string_view verb,
                                 std::string_view handoff_id, std::string_view body_digest) = 0;
    virtual void memo_remember(std::string_view ns, std::string_view verb,
                               std::string_view handoff_id, std::string_view body_digest,
                               quarn_json::Value data) = 0;
    // As memo_seen, except that a key whose first call is still being handled is waited for:
    // a fresh answer marks the key until memo_remember() or memo_release().
    virtual boost::asio::awaitable<MemoAnswer>
    memo_claim(std::string ns, std::string verb, std::string handoff_id, std::string body_digest);
    // Ends the mark of a claimed key whose call was not accepted.
    virtual void memo_release(std::string_view ns, std::string_view verb,
                              std::string_view handoff_id);
    virtual VerbHandler& verbs() = 0;
    // POST "/v1/vexlo/pair", POST "/v1/vexlo/unpair" and anything else under "/v1/vexlo/"
    // except the verb route, after the protocol's guard.
    virtual boost::asio::awaitable<server::Response> other(server::Request request) = 0;
    // The refusal of `other` that its request's head alone decides (a pair request without this
    // run's intro secret), so that the listener answers it before reading any body; none
    // otherwise.
    virtual std::optional<server::Response> refuse_from_head(const server::Request& request) const;
};

} // namespace quarn_core::vexlo
