#pragma once
// "plugins:health": the health of every supervised plug-in sidecar, keyed by plug-in id, and of
// every installed pack the boot skipped at the host check: not running, with the pack's kind
// ("kind") and the check's refusal text ("skipped") after the four health members.
// The style adapter channels beside it: "adapters:list", "adapters:offers", "adapters:remove" and
// "adapters:install-offer" (progress on "adapters:install-progress").
#include "quarn_adapters/store.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_storage/http.hpp"
#include "quarn_storage/storage.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn_core::wiring::host {
class EngineSidecars;
}

namespace quarn_core::wiring::plugins {

// Each call copies the supervisor's health table once; a supervised sidecar's record wins over a
// skip of the same pack.
std::expected<void, quarn_core::registry::RegistryError>
register_health(quarn_core::registry::Registry& registry,
                std::shared_ptr<host::EngineSidecars> sidecars);

// The adapter library of the storage's heavy data root, opened for one call, with that root.
struct OpenLibrary {
    quarn_adapters::library::AdapterLibrary library;
    std::filesystem::path heavy_root;
};
boost::asio::awaitable<std::expected<OpenLibrary, quarn_core::registry::HandlerError>>
library(quarn_storage::storage::Storage storage);

// The Core's outbound HTTP client, trusting the certificate roots of the Core host's catalog
// trust (the system bundle unless a test build of the Core set its own).
std::expected<std::shared_ptr<quarn_storage::http::HttpTransport>, std::string>
http_client(const deps::SliceDeps& deps);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// "adapters:remove" and "styles:remove": JSON null whether or not a record had this id; the id is
// the renderer's String() of the argument, and one that is not a record id (a missing id is
// "null") is "adapter identity is invalid".
boost::asio::awaitable<quarn_core::registry::HandlerResult>
remove_adapter(quarn_storage::storage::Storage storage, quarn_json::Value id);

// "plugins:health" without the queue host's engine sidecars is not registered; the adapter
// channels always are.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::plugins
