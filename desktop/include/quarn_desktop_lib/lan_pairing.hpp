#pragma once
// The start of LAN pairing inside the Core composition.
#include "quarn_core/events.hpp"
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/registry.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

namespace quarn_storage::secrets {
class SecretStore;
}

namespace quarn_desktop_lib::embedded_core::lan_pairing {

// LAN pairing at Core start, when "pairing/lan.json" turns it on: the started listener, or none
// when it is off or could not start (then an error event says why). Never fails the start. No
// backend: a start that gets as far as opening the pairing service fails with
// `kNoPairingLibrary`.
boost::asio::awaitable<std::shared_ptr<quarn_core::pair_lan::PairLan>>
start(std::filesystem::path profile_dir, std::shared_ptr<quarn_core::registry::Registry> registry,
      quarn_core::events::EventBus bus,
      std::shared_ptr<const quarn_storage::secrets::SecretStore> secrets,
      std::shared_ptr<quarn_core::pair_lan::PairingBackend> backend);

inline constexpr std::string_view kNoPairingLibrary =
    "the LAN pairing library is not part of this build";

} // namespace quarn_desktop_lib::embedded_core::lan_pairing
