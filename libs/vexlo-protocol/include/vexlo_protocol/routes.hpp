#pragma once
// The inbound side of the sibling routes, free of any HTTP library: the answer shapes and their
// status table, the seams the program supplies (the user's consent), the shared route state
// (intro secret, pair store, memo) and the handlers of POST "/v1/vexlo/pair" and
// "/v1/vexlo/unpair", with the bearer guard the verb route shares.
#include "vexlo_protocol/memo.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_protocol/siblings.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_process::holders {
struct Seen;
} // namespace quarn_process::holders

namespace vexlo_protocol::pair {

struct RouteRefusal {
    std::string code;
    std::string message;
};

// What the user is shown when a sibling asks to pair. `verification` is present only when the
// calling process was matched through /proc with the manifest registered for its id.
struct ConsentRequest {
    std::string app_id;
    std::string name;
    std::string version;
    std::string exe;
    std::vector<std::string> sends;
    std::vector<std::string> receives;
    std::optional<std::string> verification;
};

} // namespace vexlo_protocol::pair

namespace vexlo_protocol::pair::seams {

enum class Decision : std::uint8_t { Allow, Decline };

class Consent {
public:
    virtual ~Consent() = default;
    // Never fails; the pair route bounds the wait and drops a late answer.
    virtual boost::asio::awaitable<Decision> ask(ConsentRequest request) = 0;
};

} // namespace vexlo_protocol::pair::seams

namespace vexlo_protocol::pair::reply {

struct RouteReply {
    unsigned status = 200;
    quarn_json::Value body;
    std::vector<std::pair<std::string, std::string>> headers; // "cache-control" always among them
};

unsigned status_of(std::string_view code);
RouteReply reply(unsigned status, quarn_json::Value value);
RouteReply ok(unsigned status, quarn_json::Value data);
RouteReply refuse(const RouteRefusal& refusal);
// The message is the code with "_" made blanks.
RouteReply coded(std::string_view code);
// {"ok": false, "error": message} with 500 and no code.
RouteReply store_failure(std::string_view message);

} // namespace vexlo_protocol::pair::reply

namespace vexlo_protocol::pair::wire {

// The checked pair request, or the refusal of its first failing check.
std::variant<ConsentRequest, RouteRefusal> pair_request(std::string_view body);
// 1 to 512 bytes, nothing below U+0020 or in U+007F-U+009F.
bool printable(std::string_view text);

} // namespace vexlo_protocol::pair::wire

namespace vexlo_protocol::pair::caller {

// The TCP connection a request came in on, as the listener saw it.
struct Peer {
    std::string address; // the caller's, numeric
    std::uint16_t port = 0;
    std::string local_address;
    std::uint16_t local_port = 0;
};

struct Verified {
    std::vector<std::uint32_t> pids; // every process that holds the caller's socket
    // Their executables read from /proc, each once, in the order of the processes, joined with
    // ", "; none when none could be read.
    std::optional<std::string> exe;
    // Exactly one process holds the socket, it and the socket belong to the user this program
    // runs as, and its executable is the one the id's manifest launches.
    bool matches = false;
    // Who is asking, for the limits on questions: the claimed id when it matches, else the
    // executables that hold the socket, which a caller cannot choose by what it claims.
    std::string identity;
    // The socket and its holders as /proc showed them, pinned; none when no socket was found.
    std::shared_ptr<const quarn_process::holders::Seen> seen;
};

// The processes at the other end of the connection: the peer's socket and the user it belongs
// to, asked of the kernel, every process holding it (every thread's descriptor table), their
// executables and user ids from /proc, each pinned by a pidfd; verified only when there is one,
// it and the socket belong to the user this program runs as, and it runs the launch path of the
// manifest registered for `claimed_id`. A socket held by a second process (a child it was
// inherited by, one it was passed to) is never verified: the token would reach that process too.
Verified verify(const Peer& peer, std::string_view claimed_id,
                const std::optional<siblings::roots::VexloRoots>& roots);

// Whether the connection is still held as `verify` saw it (the same processes, no other, each
// running the same program as the same user): what the user was shown holds until the answer is
// handed over. True when nothing was seen to hold.
bool still_holds(const Verified& who);

} // namespace vexlo_protocol::pair::caller

namespace vexlo_protocol::pair::state {

class VexloRoutes {
public:
    struct Options {
        memo::Now now = memo::Clock::now;
        std::chrono::milliseconds consent_wait = std::chrono::seconds(60);
        // Where the pairing caller's registered manifest is looked up; none: never verified.
        std::optional<siblings::roots::VexloRoots> roots;
    };

    // None when an intro secret is given and is not acceptable; none given: a fresh one.
    static std::shared_ptr<VexloRoutes> make(pairs::PairStore store,
                                             std::optional<std::string> intro,
                                             std::shared_ptr<seams::Consent> consent,
                                             Options options);

    const std::string& intro() const noexcept { return intro_; }
    seams::Consent& consent() const noexcept { return *consent_; }
    const Options& options() const noexcept { return options_; }

    std::vector<pairs::PairRow> pairs() const;
    pairs::PairLookup lookup(std::string_view token) const;
    std::expected<bool, pairs::StoreError> revoke(std::string_view pair_id);
    void forgive(std::string_view caller_id);
    std::expected<std::pair<pairs::PairRow, std::string>, pairs::StoreError>
    mint(std::string_view caller_id, std::string_view caller_name, std::vector<std::string> scopes);

    // One synchronous memo call under the memo lock.
    template <class F> auto with_memo(F&& f) {
        std::lock_guard lock(memo_mutex_);
        return f(memo_);
    }

private:
    VexloRoutes(pairs::PairStore store, std::string intro, std::shared_ptr<seams::Consent> consent,
                Options options);

    std::string intro_;
    std::shared_ptr<seams::Consent> consent_;
    Options options_;
    mutable std::mutex store_mutex_;
    pairs::PairStore store_;
    std::mutex memo_mutex_;
    memo::Memo memo_;
};

} // namespace vexlo_protocol::pair::state

namespace vexlo_protocol::pair::routes {

using HeaderFn = std::function<std::optional<std::string>(std::string_view)>;

// The caller's active pair row, or the finished refusal.
std::variant<pairs::PairRow, reply::RouteReply> sibling(state::VexloRoutes& routes,
                                                        const HeaderFn& header);

boost::asio::awaitable<reply::RouteReply> pair(std::shared_ptr<state::VexloRoutes> routes,
                                               HeaderFn header, std::string body,
                                               std::optional<caller::Peer> peer);

reply::RouteReply unpair(state::VexloRoutes& routes, const HeaderFn& header);

reply::RouteReply not_found();

} // namespace vexlo_protocol::pair::routes
