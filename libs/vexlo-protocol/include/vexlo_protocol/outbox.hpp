#pragma once
// The calling side of the protocol: find a sibling, start it when it is not running and wait for
// its advert, ask the user and pair when no token is stored for it, then post the verb. Every
// request has a deadline (75 s for pairing, 30 s for a verb); a launch waits at most the
// sibling's ready time-out.
#include "vexlo_protocol/handoff.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_protocol/scan.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vexlo_protocol::pair::launch {

class Launcher {
public:
    virtual ~Launcher() = default;
    virtual boost::asio::awaitable<std::expected<void, std::error_code>>
    launch(std::string path) = 0;
};

// Starts the program directly with null standard streams; a thread of its own reaps it. The
// sibling outlives this program.
class SpawnLauncher final : public Launcher {
public:
    boost::asio::awaitable<std::expected<void, std::error_code>> launch(std::string path) override;
};

class PairConfirm {
public:
    virtual ~PairConfirm() = default;
    // Yes when the user lets this program pair with the sibling.
    virtual boost::asio::awaitable<bool> confirm(manifest::VexloPlugin sibling) = 0;
};

} // namespace vexlo_protocol::pair::launch

namespace vexlo_protocol::pair::outbox {

struct Delivered {
    std::string handoff_id;
    std::string state;
    bool replayed = false;
};

struct SendError {
    enum class Kind : std::uint8_t {
        Disabled,
        NoSuchTrack,
        NotInstalled,
        NotAccepted,
        DidNotStart,
        Declined,
        Refused,
        Unreachable,
        NoPending,
        TokenStorage,
        Cancelled,
    };
    Kind kind = Kind::Disabled;
    std::string a; // text, id, name or who
    std::string b; // verb, code or reason
    std::string c; // message

    std::string message() const;
    // The renderer's code word: the sibling's own code for Refused.
    std::string code() const;
};

// What a caller sees of one send while it runs: each step as it begins ("finding", "starting",
// "pairing", "sending"; "starting" again on every wait for the launched sibling), and whether the
// user has given up on it. A cancelled send stops before its next step; a request already on
// the wire runs to its own deadline and its answer is dropped.
struct SendWatch {
    std::function<void(std::string_view step)> step;
    std::function<bool()> cancelled;
};

struct ExchangeReply {
    quarn_json::Value data;
    bool replayed = false;
};

class Outbox {
public:
    Outbox(siblings::roots::VexloRoots roots, manifest::VexloPlugin manifest,
           std::shared_ptr<launch::Launcher> launcher, std::shared_ptr<launch::PairConfirm> confirm,
           std::shared_ptr<store::TokenStore> tokens,
           std::shared_ptr<correlate::Correlations> correlations);

    boost::asio::awaitable<std::expected<Delivered, SendError>>
    // No default for `watch`: g++ 12 destroys an aggregate default argument twice when the call
    // is awaited.
    send(std::string target, handoff::Handoff handoff, SendWatch watch) const;

    static std::string secret_name(std::string_view sibling_id);
    std::vector<std::string> sendable(const manifest::VexloPlugin& sibling) const;
    boost::asio::awaitable<std::optional<siblings::scan::Sibling>> find(std::string target) const;

    const manifest::VexloPlugin& manifest() const noexcept { return manifest_; }
    const siblings::roots::VexloRoots& roots() const noexcept { return roots_; }
    std::chrono::milliseconds poll_interval() const noexcept { return poll_interval_; }

private:
    boost::asio::awaitable<std::expected<manifest::run::VexloRun, SendError>>
    ready(const manifest::VexloPlugin& sibling, const SendWatch& watch) const;
    boost::asio::awaitable<std::expected<std::string, SendError>>
    pair(const manifest::VexloPlugin& sibling, const manifest::run::VexloRun& advert) const;

    siblings::roots::VexloRoots roots_;
    manifest::VexloPlugin manifest_;
    std::chrono::milliseconds poll_interval_{100};
    std::shared_ptr<launch::Launcher> launcher_;
    std::shared_ptr<launch::PairConfirm> confirm_;
    std::shared_ptr<store::TokenStore> tokens_;
    std::shared_ptr<correlate::Correlations> correlations_;
};

} // namespace vexlo_protocol::pair::outbox

namespace vexlo_protocol::pair::outbox_http {

std::string url(const manifest::run::VexloRun& advert, std::string_view path);

struct Prepared {
    std::uint16_t port = 0;
    std::string path; // after "/v1/vexlo/"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{30000};
};

boost::asio::awaitable<std::expected<outbox::ExchangeReply, outbox::SendError>>
exchange(Prepared request, std::string who);

} // namespace vexlo_protocol::pair::outbox_http
