#pragma once
// The second-generation engine provider of one installed pack: what the engine offers, request
// checks and resolution against the pack's signed descriptor, the live descriptor of the running
// engine held within the signed one, takes and derived takes run as jobs on the engine's sidecar,
// finished takes handed to the take sink with their evidence, and the idle unload.
//
// Everything else it needs of the rest of the Core goes through `V2Host`, which the Core host
// implements.
#include "quarn_contract/engine_info.hpp"
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_engine_api/provider.hpp"
#include "quarn_engine_api/take_sink.hpp"
#include "quarn_engine_v2/descriptor.hpp"
#include "quarn_engine_v2/jobs.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_engine_v2::driver {

namespace fs = std::filesystem;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::generation_evidence::EngineGenerationEvidence;
using quarn_contract::media::WavFacts;
using quarn_engine_api::take_sink::TakeSink;
using quarn_engine_api::v2::EngineDescriptorV2;
using quarn_sdk::manifest::PluginManifest;

template <class T> using HostAsync = boost::asio::awaitable<std::expected<T, std::string>>;

class V2Host {
public:
    virtual ~V2Host() = default;
    // The installed version's folder; empty when it cannot be named.
    virtual fs::path version_dir(std::string_view plugin_id, std::string_view version) const = 0;
    // Starts the pack's sidecar (with the GPU-to-CPU fallback) and completes once it is healthy.
    virtual HostAsync<void> start_sidecar(PluginManifest manifest) = 0;
    virtual HostAsync<void> stop_sidecar(std::string plugin_id) = 0;
    virtual std::optional<std::string> active_version(std::string_view plugin_id) const = 0;
    virtual std::expected<WavFacts, std::string>
    parse_wav(std::span<const std::byte> bytes) const = 0;
    virtual std::shared_ptr<quarn_sidecar::transport::SidecarTransport>
    sidecar_transport() const = 0;
    virtual void log_warn(std::string_view message, quarn_json::Object fields) const = 0;
    virtual std::optional<quarn_sidecar::supervisor::SidecarHealth>
    sidecar_health(std::string_view plugin_id) const = 0;
    virtual std::expected<PluginManifest, std::string>
    installed_manifest(std::string_view plugin_id, std::string_view version) const = 0;
    // "engine-staging" in the Core's data folder.
    virtual fs::path staging_root() const = 0;
    // The one live-job and idle authority of the engine, shared by all its providers.
    virtual std::shared_ptr<jobs::EngineGate> engine_gate(std::string_view plugin_id) = 0;
};

struct InstalledEngine {
    PluginManifest manifest;
    std::string plugin_id;
    std::string version;
};

inline constexpr std::string_view kNotInstalled =
    "this engine is no longer installed \u2014 pick another engine";
inline constexpr std::string_view kNoComparisons = "this engine does not support blind comparisons";
inline constexpr std::uint64_t kLiveDescriptorTtlMs = 30000;
inline constexpr std::chrono::milliseconds kLiveDescriptorLimit{5000};

using LiveResult = std::expected<EngineDescriptorV2, std::string>;

// One fetch of the live descriptor; every waiter receives its one result.
struct LiveFetch {
    quarn_async::Watch<std::optional<LiveResult>> result{std::nullopt};
};

struct LiveCache {
    std::string key;
    std::uint64_t expiry = 0;
    std::shared_ptr<LiveFetch> fetch;
    std::uint64_t generation = 0;
};

// What a provider shares with its job dependencies and its idle timer.
struct Shared_ : std::enable_shared_from_this<Shared_> {
    boost::asio::any_io_executor runtime;
    std::string plugin_id;
    std::string provider_id;
    std::shared_ptr<V2Host> host;
    std::shared_ptr<TakeSink> sink;
    std::shared_ptr<descriptor::SignedDescriptorCache> signed_cache =
        std::make_shared<descriptor::SignedDescriptorCache>();
    std::function<std::uint64_t()> clock;
    std::shared_ptr<jobs::EngineGate> gate;

    std::mutex live_mutex;
    std::uint64_t fetch_generation = 0;
    std::optional<LiveCache> live;

    std::expected<InstalledEngine, std::string> installed() const;
    boost::asio::awaitable<std::expected<void, std::string>>
    ensure_running(const InstalledEngine& engine);
    void arm_idle_unload(std::string_view plugin_id);
    std::expected<std::shared_ptr<const descriptor::SignedDescriptorV2>, std::string>
    read_signed(const InstalledEngine& engine);
    boost::asio::awaitable<LiveResult> live_descriptor(const InstalledEngine& engine);
    boost::asio::awaitable<std::optional<quarn_contract::engine_info::EngineInfo>> described_info();
};

// The job dependencies over a provider's shared state.
class DriverDeps final : public jobs::V2JobDeps {
public:
    explicit DriverDeps(std::shared_ptr<Shared_> shared) : shared_(std::move(shared)) {}

    jobs::Async<jobs::V2JobContext> prepare(GenerateRequest request) override;
    jobs::Async<jobs::V2JobContext> prepare_derive(derive::DeriveJob job) override;
    std::shared_ptr<TakeSink> takes() override;
    void on_idle(std::string plugin_id) override;
    std::expected<WavFacts, std::string> parse_wav(std::span<const std::byte> bytes) override;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() override;
    fs::path staging_root() override;
    std::shared_ptr<jobs::EngineGate> gate() override;

private:
    // Installed pack, signed descriptor, running sidecar and live descriptor.
    struct Ready {
        InstalledEngine engine;
        std::shared_ptr<const descriptor::SignedDescriptorV2> signed_;
        EngineDescriptorV2 live;
    };
    boost::asio::awaitable<std::expected<Ready, std::string>> ready();

    std::shared_ptr<Shared_> shared_;
};

class EngineV2Provider final : public quarn_engine_api::provider::EngineProvider {
public:
    EngineV2Provider(std::string plugin_id, std::shared_ptr<V2Host> host,
                     std::shared_ptr<TakeSink> sink, boost::asio::any_io_executor runtime,
                     jobs::V2ClientOptions options = jobs::V2ClientOptions::standard());

    // Starts a derived take; its job id at once.
    std::expected<std::string, jobs::EngineV2Error> derive(derive::DeriveJob job) const;

    std::optional<std::string>
    canonical_request_error(const quarn_json::Value& request) const override;
    bool valid_blueprint(std::string_view blueprint) const override;
    bool is_comparison_control(const GenerateRequest& request) const override;
    std::optional<std::string>
    comparison_recipe_error(const GenerateRequest& control,
                            const GenerateRequest& candidate) const override;
    std::string id() const override;
    quarn_engine_api::provider::Async<quarn_contract::engine_info::EngineInfo>
    engine_info() const override;
    std::optional<std::string> active_engine_id() const override;
    std::optional<std::string> request_error(const quarn_json::Value& request) const override;
    quarn_engine_api::provider::Async<GenerateRequest>
    resolve_queued_request(GenerateRequest request) const override;
    quarn_engine_api::provider::Async<quarn_engine_api::provider::ComparisonPair>
    resolve_comparison_pair(GenerateRequest request,
                            quarn_engine_api::provider::ComparisonVariant variant) const override;
    quarn_engine_api::provider::StartResult
    start_generate(GenerateRequest request, std::optional<std::string> blueprint) const override;
    std::expected<quarn_contract::engine::JobState, std::string>
    job_state(std::string_view job_id) const override;
    quarn_engine_api::provider::Async<std::optional<quarn_contract::engine::JobState>>
    settled(std::string job_id) const override;
    quarn_engine_api::provider::Async<void> cancel_direct(std::string job_id) const override;
    quarn_engine_api::provider::Async<std::optional<std::string>>
    abort_active(std::string code, std::string message) const override;
    std::optional<std::string> blueprint(std::string_view job_id) const override;

    const std::shared_ptr<Shared_>& shared() const { return shared_; }
    const jobs::EngineV2Client& client() const { return client_; }

private:
    std::shared_ptr<Shared_> shared_;
    jobs::EngineV2Client client_;
};

} // namespace quarn_engine_v2::driver
