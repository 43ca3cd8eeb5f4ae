#pragma once
// "media:master": one library track mastered to the loudness target of a preset (streaming -14,
// club -9, podcast -16 LUFS; a true-peak ceiling of -1 dBTP) and added to the library as a new
// track derived from it, with the mastering report. The source track is never changed.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/master.hpp"
#include "quarn_media/master.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace quarn_core::host {
struct TrackLibrary;
}

namespace quarn_core::wiring::media_master {

inline constexpr std::string_view kInvalidRequest = "invalid master request";

// The two settings a preset fixes.
quarn_contract::master::MasterSettings settings(quarn_contract::master::MasterPreset preset);

// "<code>: <message>" of a mastering failure.
std::string coded(const quarn_media::master::MasterError& error);

// The body of the channel.
boost::asio::awaitable<
    std::expected<quarn_contract::master::MasterResult, quarn_core::registry::HandlerError>>
master_to_library(std::shared_ptr<const quarn_core::host::TrackLibrary> handle,
                  quarn_contract::master::MasterRequest request);

// Registers nothing without the track library.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::media_master
