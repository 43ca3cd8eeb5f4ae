#pragma once
// What the stem job runner (`quarn_stems::host::StemHost`) asks of its neighbours and what the
// stems service asks of the runner: the separation input of a track, the choice of a provider
// and its sidecar client, and the runner's job operations. The provider registry and the track
// inputs of the stems service implement the first two; the runner implements StemJobs.
#include "quarn_contract/stems.hpp"
#include "quarn_stems/client.hpp"
#include "quarn_stems/error.hpp"
#include "quarn_stems/provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_stems::host {

using error::StemError;
using error::StemResult;

// The separation input of one library track.
struct StemTrackInput {
    std::string path;             // the track's WAV file
    std::filesystem::path folder; // the folder that holds it (the track folder)
    double duration_sec = 0;
    std::uint32_t sample_rate_hz = 0;
    bool operator==(const StemTrackInput&) const = default;
};

class StemProviders {
public:
    virtual ~StemProviders() = default;
    // The installed provider with this id, when its health is known good.
    virtual std::optional<promote::PromoteProvider> provider(std::string_view plugin_id) = 0;
    // The provider a split without a named one uses; `preferred` is the settings' default.
    virtual std::optional<promote::PromoteProvider>
    default_provider(std::optional<std::string_view> preferred) = 0;
    virtual std::shared_ptr<client::StemSidecarClient> client(std::string_view plugin_id) = 0;
};

class StemTrackSource {
public:
    virtual ~StemTrackSource() = default;
    // Nothing when the track has no usable WAV audio.
    virtual boost::asio::awaitable<StemResult<std::optional<StemTrackInput>>>
    input(std::string track_id) = 0;
};

// The runner's job operations as the stems service calls them.
class StemJobs {
public:
    virtual ~StemJobs() = default;
    // The track's latest job: the live one, else the newest stored one.
    virtual std::optional<quarn_contract::stems::StemJobView>
    job(std::string_view track_id) const = 0;
    // Queues a separation (or answers the track's pending job).
    virtual boost::asio::awaitable<StemResult<quarn_contract::stems::StemJobView>>
    split(std::string track_id, std::optional<std::string> provider_id) = 0;
    // Cancels the track's pending job, if any: a queued one ends "cancelled" at once; for the
    // one being separated it waits (bounded) until the runner has let go of it.
    virtual boost::asio::awaitable<StemResult<void>> cancel(std::string track_id) = 0;
    // Cancels, waits (bounded) for the runner to let go, and forgets every job of the track.
    virtual boost::asio::awaitable<StemResult<void>> remove_track(std::string track_id) = 0;
};

} // namespace quarn_stems::host
