#pragma once
// The Core host's side of the sibling-application protocol: the setup the desktop hands over
// (link configuration and the two prompts), the link on its own loopback listener, the outbox and
// its correlation table, the verb handler that stores a sibling's analysis of a track the Core
// handed out, and the table of hand-offs kept for a retry.
#include "quarn_core/host/seams.hpp"
#include "quarn_core/vexlo.hpp"
#include "quarn_core/vexlo/routes.hpp"

#include "vexlo_protocol/handoff.hpp"
#include "vexlo_protocol/link.hpp"
#include "vexlo_protocol/outbox.hpp"

#include "quarn_library/external_analysis_types.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::host::vexlo_pending {

using Instant = std::chrono::steady_clock::time_point;

class VexloClock {
public:
    virtual ~VexloClock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public VexloClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

struct PendingHandoff {
    std::string handoff_id;
    std::string sibling_id;
    std::string verb;
    std::string reason;
    std::chrono::nanoseconds left{0};
    quarn_json::Value to_json() const;
};

using SendResult =
    std::expected<vexlo_protocol::pair::outbox::Delivered, vexlo_protocol::pair::outbox::SendError>;

// Hand-offs that a sibling could not take now ("did_not_start", "resource_locked"), kept 600 s
// from when they first became pending. One lock, held only for map work.
class Pending {
public:
    explicit Pending(std::shared_ptr<const VexloClock> clock) : clock_(std::move(clock)) {}

    void settle(const std::string& sibling_id,
                const vexlo_protocol::pair::handoff::Handoff& handoff, const SendResult& outcome,
                const quarn_core::events::EventBus* bus);
    std::optional<std::pair<std::string, vexlo_protocol::pair::handoff::Handoff>>
    get(const std::string& handoff_id) const;
    std::vector<PendingHandoff> list() const;
    void sweep(const quarn_core::events::EventBus* bus);

private:
    struct Entry {
        std::string sibling_id;
        vexlo_protocol::pair::handoff::Handoff handoff;
        Instant deadline;
        std::string reason;
    };
    std::shared_ptr<const VexloClock> clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

} // namespace quarn_core::host::vexlo_pending

namespace quarn_core::host::vexlo_verbs {

// A library error as the verb's refusal.
quarn_core::vexlo::Refused
from_library(const quarn_library::external_analysis_types::ExternalAnalysisError& error);

// "analysis.result" version 1; every other verb is not handled.
class QuarnVerbs final : public quarn_core::vexlo::VerbHandler {
public:
    QuarnVerbs(std::shared_ptr<quarn_library::service::Library> library,
               std::shared_ptr<vexlo_protocol::pair::correlate::Correlations> correlations,
               std::shared_ptr<const quarn_core::events::EventBus> bus)
        : library_(std::move(library)), correlations_(std::move(correlations)),
          bus_(std::move(bus)) {}
    boost::asio::awaitable<quarn_core::vexlo::VerbOutcome>
    handle(registry::CallContext context, quarn_core::vexlo::CheckedVerb request) override;

private:
    std::shared_ptr<quarn_library::service::Library> library_;
    std::shared_ptr<vexlo_protocol::pair::correlate::Correlations> correlations_;
    std::shared_ptr<const quarn_core::events::EventBus> bus_;
};

} // namespace quarn_core::host::vexlo_verbs

namespace quarn_core::host::vexlo {

using vexlo_pending::SendResult;

class VexloSetup final : public SiblingSetup {
public:
    struct Options {
        std::shared_ptr<vexlo_protocol::pair::launch::Launcher> launcher;
        std::shared_ptr<const vexlo_pending::VexloClock> clock;
        std::chrono::milliseconds consent_wait = std::chrono::seconds(60);
    };

    static std::shared_ptr<VexloSetup>
    make(vexlo_protocol::pair::link::LinkConfig config,
         std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
         std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm, Options options);
    // With the process launcher, the system clock and the 60 s consent wait.
    static std::shared_ptr<VexloSetup>
    make(vexlo_protocol::pair::link::LinkConfig config,
         std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
         std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm);

    void attach(HostContext context) override;
    boost::asio::awaitable<std::expected<std::unique_ptr<RunningLink>, std::string>>
    start_link() override;
    void sweep(const quarn_core::events::EventBus* bus) override;

    // Sweeps, sends through the outbox and settles the pending table. The send runs as a task of
    // its own that publishes "vexlo:handoff-progress" (about ten a second at most); a `cancel`
    // of its hand-off id answers this call at once with the cancelled failure.
    boost::asio::awaitable<SendResult> vexlo_send(std::string sibling_id,
                                                  vexlo_protocol::pair::handoff::Handoff handoff);
    // "vexlo:cancel": stops the sends of that hand-off in flight before their next step and drops
    // it from the pending table. False when it was neither in flight nor pending.
    bool cancel(const std::string& handoff_id);
    // "vexlo:open-track": the library track as a "track.open" hand-off with a reply wish.
    boost::asio::awaitable<SendResult> open_track_in(std::string sibling_id, std::string track_id);
    // "vexlo:retry": the kept copy sent again with its own id.
    boost::asio::awaitable<SendResult> vexlo_retry(std::string handoff_id);
    // The running link's route state, none before it started.
    std::shared_ptr<quarn_core::vexlo::VexloRoutes> vexlo_routes() const;
    std::shared_ptr<vexlo_pending::Pending> vexlo_pending() const;
    const vexlo_protocol::pair::link::LinkConfig& config() const noexcept { return config_; }

private:
    VexloSetup(vexlo_protocol::pair::link::LinkConfig config,
               std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
               std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm, Options options);
    std::shared_ptr<const quarn_core::events::EventBus> bus() const;
    struct Flight;

    vexlo_protocol::pair::link::LinkConfig config_;
    std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent_;
    std::shared_ptr<vexlo_protocol::pair::launch::PairConfirm> confirm_;
    Options options_;
    std::shared_ptr<vexlo_protocol::pair::correlate::Correlations> correlations_ =
        std::make_shared<vexlo_protocol::pair::correlate::Correlations>();
    std::optional<HostContext> host_;
    std::shared_ptr<vexlo_protocol::pair::outbox::Outbox> outbox_;
    mutable std::mutex mutex_; // guards the two below
    std::shared_ptr<quarn_core::vexlo::VexloRoutes> routes_;
    std::shared_ptr<vexlo_pending::Pending> pending_;
    std::mutex flights_mutex_; // guards the sends in flight
    std::multimap<std::string, std::shared_ptr<Flight>> flights_;
};

// A send outcome as the sibling channels answer it: the receipt object, or "code: message".
std::expected<quarn_json::Value, std::string> delivered(const SendResult& outcome);

} // namespace quarn_core::host::vexlo
