#pragma once
// The steps of the sibling link around its listener: registration of this program's manifest and
// files before the listener is bound, the running-instance advert once its port is known, and the
// advert's removal when the link stops. The listener itself is the host's.
#include "vexlo_protocol/siblings.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace vexlo_protocol::pair::link {

struct LinkConfig {
    siblings::roots::VexloRoots roots;
    manifest::VexloPlugin manifest;
    siblings::registry::Files files;
};

struct LinkError {
    enum class Kind : std::uint8_t { Registry, Listener };
    Kind kind = Kind::Registry;
    std::string detail;
    // "vexlo registry: " or "vexlo listener: " followed by the detail.
    std::string text() const;
};

std::expected<void, LinkError> register_manifest(const LinkConfig& config);
// Writes the advert of this process for the bound port and intro secret.
std::expected<manifest::run::VexloRun, LinkError>
advertise(const LinkConfig& config, std::uint16_t port, const std::string& intro);
// Removes the advert; a failure is logged only.
void withdraw(const LinkConfig& config);

} // namespace vexlo_protocol::pair::link
