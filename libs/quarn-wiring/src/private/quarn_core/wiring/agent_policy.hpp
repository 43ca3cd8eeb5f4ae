#pragma once
// Agent access in the Core: the write policy channel, the approval channels, and the checks every
// agent write (and the paid route of "queue:enqueue") passes before it reaches a service. The Core
// holds agents to this itself, since any local process that reads the endpoint file holds the
// agent token.
#include "quarn_core/call_time.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::wiring::agent_policy {

inline constexpr std::string_view kApprovalRequired =
    "approval_required: an agent write needs a consumed approval";
inline constexpr std::string_view kPaidRouteRefused = "paid_route_refused: ";
inline constexpr std::string_view kPaidRouteNeedsApproval =
    "a paid cloud route needs a consumed approval";
inline constexpr std::string_view kCloudUnavailable =
    "cloud_unavailable: paid cloud generation is not available in this Quarn Core; nothing was "
    "charged";

// Whether an agent tool's call may reach this channel: the channel of one of its writes.
bool agent_write(std::string_view channel);

// An agent write that passed: the arguments as the channel reads them (without the approval id)
// and, for a cancel bound to one queue entry, that entry.
struct Admitted {
    quarn_core::registry::Args args;
    std::optional<std::string> active_entry;
};

// Every caller but an agent on a write channel passes unchanged. An agent's write needs the
// write switch on, an approval id in its last argument, and that approval consumed and mapped
// to exactly this call; it is spent (used) here, once. Refusals are the ledger's texts.
boost::asio::awaitable<std::expected<Admitted, quarn_core::registry::HandlerError>>
admit(std::filesystem::path data_dir, quarn_core::registry::CallContext ctx,
      quarn_core::registry::Args args);

// The step of "queue:enqueue" before the queue: `admit`, then a shell's route through
// `paid_route` (an agent's has passed its approval already), then paid cloud generation refused
// ("cloud_unavailable: ...") for any caller whose route names a provider.
boost::asio::awaitable<std::expected<Admitted, quarn_core::registry::HandlerError>>
admit_enqueue(std::filesystem::path data_dir, quarn_core::registry::CallContext ctx,
              quarn_core::registry::Args args);

// The text an agent reads when the queue entry its cancel is bound to is not running.
std::string not_active(std::string_view entry);

// The route of a shell's "queue:enqueue": one that names a cloud provider spends a consumed
// approval mapped to exactly this call; a refusal begins "paid_route_refused: ".
std::expected<void, std::string> paid_route(const std::filesystem::path& data_dir,
                                            const quarn_json::Value& request,
                                            const quarn_json::Value& route);

// The data folder's approvals ledger as the built "approvals:pending" and "approvals:deny"
// handlers see it.
std::shared_ptr<quarn_core::call_time::ApprovalsLedger> ledger(std::filesystem::path data_dir);

// "agent:policy", "approvals:request", "approvals:consume", "approvals:pending", in this order.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::agent_policy
