#pragma once
// The Settings screen's control over the outside assistance services and the local model server:
// the nine "cloud-providers:" channels, each answering the provider snapshot with
// "keyNeedsReentry" on every provider, and the four "local-model:" channels.
#include "quarn_core/wiring/cloud.hpp"

#include "quarn_cloud/error.hpp"
#include "quarn_contract/cloud_providers.hpp"
#include "quarn_core/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string_view>

namespace quarn_core::wiring::cloud_providers {

using Operation = std::function<boost::asio::awaitable<quarn_cloud::CloudResult<quarn_json::Value>>(
    const cloud::CloudHosts&, const quarn_core::registry::Args&)>;

// Registers the thirteen channels in their fixed order; stops at the first refusal.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const cloud::Hosts& hosts);

// One channel over a copy of the hosts value: agents refused, then the failure text of a bundle
// that could not be built, then the operation; a failure answers its display text.
std::expected<void, quarn_core::registry::RegistryError>
channel(quarn_core::registry::Registry& registry, std::string_view name, const cloud::Hosts& hosts,
        Operation operation);

// The snapshot as JSON with "keyNeedsReentry" last on every provider view: true while the
// provider has no key and the old keys file still holds an encrypted one for it.
boost::asio::awaitable<quarn_cloud::CloudResult<quarn_json::Value>>
mark_reentry(const quarn_contract::cloud_providers::CloudProvidersSnapshot& snapshot,
             const quarn_cloud::store::CloudStore& store);

} // namespace quarn_core::wiring::cloud_providers
