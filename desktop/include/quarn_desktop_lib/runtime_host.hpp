#pragma once
// The production Core host of this build.
#include "quarn_desktop_lib/core_parts.hpp"

#include "quarn_trust/catalog/trust.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace quarn_core::wiring::deps {
struct CloudStubs;
}

namespace quarn_hardware::host_facts {
class HostFacts;
}

namespace quarn_desktop_lib::embedded_core::host {

// The engine runtime of quarn-host, booted behind the boot gate, its "engine:doctor" channel, and
// the media routes over its track library. A runtime that cannot be built is logged ("engine
// runtime could not be built", with its display text) and ends the Core start with that text.
std::unique_ptr<CoreParts> runtime_host();
// The same host with another catalog key and download roots: for a Core under test that is given
// a catalog served on this machine. The desktop program never uses it.
std::unique_ptr<CoreParts> runtime_host(quarn_trust::catalog::CatalogTrust trust);
// The same host whose LAN listener also admits loopback addresses (bind address, peers and the
// pairing link), so that tests can pair a phone over 127.0.0.1. The desktop program never uses it.
std::unique_ptr<CoreParts> runtime_host(quarn_trust::catalog::CatalogTrust trust,
                                        bool lan_allow_loopback);
// The same host whose assistance services reach a loopback stub instead of the cloud providers,
// when `cloud` is not null, so that tests can save, test and refresh keys, and whose trainings
// look at a running stage every `training_poll_ms` when given, and whose engine takes are asked
// after every `engine_poll_ms` when given, so that a test's training or take does not wait out
// the program's pace. The desktop program never uses it.
std::unique_ptr<CoreParts>
runtime_host(quarn_trust::catalog::CatalogTrust trust, bool lan_allow_loopback,
             std::shared_ptr<const quarn_core::wiring::deps::CloudStubs> cloud,
             std::optional<std::uint64_t> training_poll_ms = std::nullopt,
             std::optional<std::uint64_t> engine_poll_ms = std::nullopt);
// The same host with the catalog of `trust` whose Core takes `machine` for this computer's facts
// (its hardware report, and so its recommended set-up), so that a demo or a test gets the same
// set-up on every machine. The desktop program never uses it.
std::unique_ptr<CoreParts>
runtime_host(quarn_trust::catalog::CatalogTrust trust,
             std::shared_ptr<quarn_hardware::host_facts::HostFacts> machine);

} // namespace quarn_desktop_lib::embedded_core::host
