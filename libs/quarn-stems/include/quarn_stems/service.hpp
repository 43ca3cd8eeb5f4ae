#pragma once
// The stems service: the installed stem providers with their health (probed once per pack
// version and kept until plug-ins change), the separation input of library tracks, and the
// facade the Core's stems channels, gestures and library seam call.
#include "quarn_contract/stems.hpp"
#include "quarn_json/value.hpp"
#include "quarn_stems/client.hpp"
#include "quarn_stems/error.hpp"
#include "quarn_stems/host_api.hpp"
#include "quarn_stems/provider.hpp"
#include "quarn_stems/store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_stems::service {

using error::StemError;
using error::StemResult;
using quarn_contract::sdk_types::StemRole;
using quarn_contract::stems::StemProviderLicense;
using quarn_contract::stems::StemProviderView;
using quarn_contract::stems::StemsSnapshot;
using quarn_contract::stems::TrackStemsView;

inline constexpr std::string_view kUnknownStem = "unknown stem";
inline constexpr std::string_view kStemUnavailable = "stem is unavailable";
inline constexpr std::string_view kSetUnavailable = "stem set is unavailable";

// One active pack that separates stems.
struct InstalledStemProvider {
    std::string id;
    std::string name;
    std::string version;
    std::optional<StemProviderLicense> license;
    bool vocals_best = false; // the manifest's "stemQuality" is "vocals-best"
    bool operator==(const InstalledStemProvider&) const = default;
};

// What a successful health probe leaves in the cache.
struct Health {
    std::string model;
    std::vector<StemRole> roles;
    bool operator==(const Health&) const = default;
};

// The Core host's view of the installed packs.
class StemPlugins {
public:
    virtual ~StemPlugins() = default;
    virtual std::vector<InstalledStemProvider> installed() = 0;
    virtual std::shared_ptr<client::StemSidecarClient> client(std::string_view plugin_id) = 0;
};

struct TrackAudioFacts {
    double duration_sec = 0;
    std::uint32_t sample_rate_hz = 0;
    bool operator==(const TrackAudioFacts&) const = default;
};

struct TrackAudio {
    std::string path;
    std::string format; // the library's format word, such as "wav"
    std::optional<TrackAudioFacts> facts;
    bool operator==(const TrackAudio&) const = default;
};

// The Core host's view of the library's tracks.
class TrackAudioSource {
public:
    virtual ~TrackAudioSource() = default;
    virtual boost::asio::awaitable<StemResult<std::optional<TrackAudio>>>
    input(std::string track_id) = 0;
    // The duration and rate of a WAV file, from the strict WAV reader.
    virtual boost::asio::awaitable<StemResult<TrackAudioFacts>> wav_facts(std::string path) = 0;
};

// The installed providers and their cached health, keyed by (plug-in id, version). The cache lock
// is never held across a request.
class StemProviderRegistry final : public host::StemProviders {
public:
    explicit StemProviderRegistry(std::shared_ptr<StemPlugins> plugins);

    std::vector<InstalledStemProvider> installed();
    std::optional<Health> cached(const InstalledStemProvider& provider) const;
    void set(const InstalledStemProvider& provider, std::optional<Health> health);
    // Forgets every probe result (before plug-in packs change).
    void clear();
    std::optional<promote::PromoteProvider> info(const InstalledStemProvider& provider) const;

    // Asks the sidecar's health unless a good result is cached; a failure caches "not ready".
    boost::asio::awaitable<void> probe(InstalledStemProvider provider);
    boost::asio::awaitable<void> probe_all();
    // probe_all, then one view per installed provider.
    boost::asio::awaitable<std::vector<StemProviderView>> views();

    std::optional<promote::PromoteProvider> provider(std::string_view plugin_id) override;
    std::optional<promote::PromoteProvider>
    default_provider(std::optional<std::string_view> preferred) override;
    std::shared_ptr<client::StemSidecarClient> client(std::string_view plugin_id) override;

private:
    std::shared_ptr<StemPlugins> plugins_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::optional<Health>> cache_;
};

// A library track as separation input: WAV tracks only, with their duration and rate.
class TrackInputs final : public host::StemTrackSource {
public:
    explicit TrackInputs(std::shared_ptr<TrackAudioSource> source);
    boost::asio::awaitable<StemResult<std::optional<host::StemTrackInput>>>
    input(std::string track_id) override;

private:
    std::shared_ptr<TrackAudioSource> source_;
};

class StemsService {
public:
    StemsService(std::shared_ptr<host::StemJobs> host, std::shared_ptr<store::StemStore> store,
                 std::shared_ptr<StemProviderRegistry> registry,
                 std::shared_ptr<TrackInputs> inputs);

    const std::shared_ptr<StemProviderRegistry>& registry() const noexcept { return registry_; }

    boost::asio::awaitable<StemResult<std::optional<host::StemTrackInput>>>
    input(std::string track_id);
    // The settings and one view per installed provider (probing those not known good).
    boost::asio::awaitable<StemsSnapshot> snapshot();
    // The track's valid stem sets, newest first, and its current job.
    boost::asio::awaitable<TrackStemsView> track_stems(std::string track_id);
    // The file of one stem: "unknown stem" for a text that is not a role's wire name, "stem is
    // unavailable" when the track, the set or the role is missing.
    boost::asio::awaitable<StemResult<std::filesystem::path>>
    resolve_file(std::string track_id, std::string set_id, std::string role);

    // Applies the channel's settings patch and answers the snapshot; a patch that did not reach
    // the disk is an error, not a snapshot.
    boost::asio::awaitable<StemResult<StemsSnapshot>> ipc_set_settings(quarn_json::Value argument);

    // The stem channels' operations over their positional arguments (read by `ipc::stem_text`),
    // each answering the track's view after its change.
    boost::asio::awaitable<TrackStemsView> ipc_track(quarn_json::Value track);
    boost::asio::awaitable<StemResult<TrackStemsView>> ipc_split(quarn_json::Value track,
                                                                 quarn_json::Value provider);
    boost::asio::awaitable<StemResult<TrackStemsView>> ipc_cancel(quarn_json::Value track);
    boost::asio::awaitable<StemResult<TrackStemsView>> ipc_remove(quarn_json::Value track,
                                                                  quarn_json::Value set);

    // Refreshes the health of the named provider (or of all) and queues the split.
    boost::asio::awaitable<StemResult<quarn_contract::stems::StemJobView>>
    split_track(std::string track_id, std::optional<std::string> provider_id);
    // A queued job ends "cancelled"; for the one being separated the call waits (bounded) until
    // the runner has stopped it.
    boost::asio::awaitable<StemResult<void>> cancel_stems(std::string track_id);
    boost::asio::awaitable<StemResult<void>> cancel_track_stem_work(std::string track_id);
    // Deletes one verified set of the track with everything in its folder; "stem set is
    // unavailable" when the track has no audio, the id breaks the set id rule, or no verified set
    // has it. No job record and no other set is touched.
    boost::asio::awaitable<StemResult<void>> remove_stem_set(std::string track_id,
                                                             std::string set_id);

private:
    std::shared_ptr<host::StemJobs> host_;
    std::shared_ptr<store::StemStore> store_;
    std::shared_ptr<StemProviderRegistry> registry_;
    std::shared_ptr<TrackInputs> inputs_;
};

} // namespace quarn_stems::service
