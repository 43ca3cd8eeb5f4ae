#pragma once
// The Core's sibling route state over the protocol's: the pair store in the Core host's folder
// (written through `StorageAtomic`), the memo with its waits for hand-offs in flight, the
// consent prompt and the Core's verb handler. Pair, unpair and every other path below
// "/v1/vexlo/" are answered by the protocol's handlers; the verb route is the Core's own.
#include "quarn_core/vexlo.hpp"

#include "vexlo_protocol/routes.hpp"

#include "quarn_async/notify.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::vexlo {

class VexloRoutes final : public SiblingRoutes {
public:
    using Options = vexlo_protocol::pair::state::VexloRoutes::Options;

    // Opens "vexlo/pairs.json" under `folder`; fails only when a given intro secret is not
    // acceptable.
    static std::expected<std::shared_ptr<VexloRoutes>, std::string>
    make(const std::filesystem::path& folder, std::optional<std::string> intro,
         std::shared_ptr<vexlo_protocol::pair::seams::Consent> consent,
         std::shared_ptr<VerbHandler> verbs, Options options = {});

    Lookup lookup(std::string_view bearer) const override;
    MemoAnswer memo_seen(std::string_view ns, std::string_view verb, std::string_view handoff_id,
                         std::string_view body_digest) override;
    void memo_remember(std::string_view ns, std::string_view verb, std::string_view handoff_id,
                       std::string_view body_digest, quarn_json::Value data) override;
    boost::asio::awaitable<MemoAnswer> memo_claim(std::string ns, std::string verb,
                                                  std::string handoff_id,
                                                  std::string body_digest) override;
    void memo_release(std::string_view ns, std::string_view verb,
                      std::string_view handoff_id) override;
    VerbHandler& verbs() override { return *verbs_; }
    boost::asio::awaitable<server::Response> other(server::Request request) override;
    std::optional<server::Response> refuse_from_head(const server::Request& request) const override;

    // For the Core's sibling channels and the link.
    const std::string& intro() const { return state_->intro(); }
    std::vector<vexlo_protocol::pair::pair_row::PairRow> pairs() const { return state_->pairs(); }
    std::expected<bool, std::string> revoke(std::string_view pair_id);
    void forgive(std::string_view caller_id) { state_->forgive(caller_id); }
    const std::shared_ptr<vexlo_protocol::pair::state::VexloRoutes>& state() const {
        return state_;
    }
    // Verb calls waiting for an earlier call with the same hand-off to settle.
    int claims_waiting() const noexcept { return waiting_.load(); }

private:
    VexloRoutes(std::shared_ptr<vexlo_protocol::pair::state::VexloRoutes> state,
                std::shared_ptr<VerbHandler> verbs)
        : state_(std::move(state)), verbs_(std::move(verbs)) {}

    std::shared_ptr<vexlo_protocol::pair::state::VexloRoutes> state_;
    std::shared_ptr<VerbHandler> verbs_;
    quarn_async::Notify settled_; // a claimed key was remembered or released
    std::atomic<int> waiting_{0};
};

// The protocol's answer as the Core's response.
server::Response to_response(const vexlo_protocol::pair::reply::RouteReply& reply);

} // namespace quarn_core::vexlo
