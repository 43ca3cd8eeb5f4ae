#pragma once
// The application channels the renderer calls while it starts and shows the home, set-up and
// plug-in screens: "app:getInfo", the update channels, "storage:location", "skins:list",
// "setup:view", "catalog:list", "plugins:list" and "plugins:install-queue"; every change of the
// install queue is pushed as "plugins:install-queue". None depends on an optional member of the
// bundle.
#include "quarn_core/call_time.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/contract.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_trust/fetch.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::wiring::boot {

// The operating system and processor this program was built for, in the plug-in platform words
// ("linux", "darwin", "win32"; "x64", "arm64").
std::string_view build_platform();
std::string_view build_arch();

// Name, version, the runtime versions (the last shell hello's shell and web view versions when
// there was one; "unknown" when absent), this build's platform and architecture, packaged, and
// whether QUARN_OFFICIAL_BUILD is exactly "true". Computed afresh on each call.
quarn_contract::contract::AppInfo app_info(const identity::ShellIdentity& identity);

// The shared catalog fetcher, or the text of why it could not be made at registration.
using CatalogFetcher = std::expected<std::shared_ptr<quarn_trust::fetch::Fetcher>, std::string>;

// "catalog:list": quarn-jobs' signed catalog loader over the heavy data location, resolved again
// on every call; the refusal of a fetcher that could not be made.
quarn_core::registry::ChannelHandler catalog_list(CatalogFetcher fetcher,
                                                  quarn_storage::storage::Storage storage,
                                                  std::optional<std::string> key = std::nullopt);

// The one install queue as the shared queue handlers ("plugins:install-queue",
// "plugins:cancel-install") read and cancel it.
std::shared_ptr<quarn_core::call_time::InstallQueue>
install_queue_port(std::shared_ptr<deps::InstallQueue> queue);

struct Services {
    deps::SliceDeps deps;
    // Resolves the heavy data location again on every call.
    quarn_storage::storage::Storage storage;
    CatalogFetcher catalog_fetcher;
    // The catalog key (PEM); none: the built-in one.
    std::optional<std::string> catalog_key;
};

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, Services services);

// The storage from the data folder (QUARN_DATA_DIR applied) and a new catalog fetcher over the
// Core's HTTP client (its failure only affects "catalog:list"); the catalog key and the fetcher's
// certificate roots are the Core host's catalog trust when the bundle carries the host.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::boot
