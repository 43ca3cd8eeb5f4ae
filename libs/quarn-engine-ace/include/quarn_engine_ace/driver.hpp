#pragma once
// The first-generation engine driver as the rest of the Core sees it: the engine provider for
// packs that speak the first-generation protocol. It binds the job client, the engine's
// properties with their short cache, request resolution and the comparison rules to the host;
// finished takes and the prompts of started ones go to the take sink.
#include "quarn_async/mutex.hpp"
#include "quarn_engine_ace/client.hpp"
#include "quarn_engine_ace/props.hpp"
#include "quarn_engine_ace/request.hpp"
#include "quarn_engine_api/provider.hpp"
#include "quarn_engine_api/take_sink.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_engine_ace::driver {

using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_engine_api::provider::Async;
using quarn_engine_api::provider::ComparisonPair;
using quarn_engine_api::provider::ComparisonVariant;
using quarn_engine_api::provider::StartResult;

inline constexpr std::string_view kProviderId = "ace-step-v1-compat";
inline constexpr std::string_view kNoEngineInstalled =
    "no engine installed — install the engine pack first";
inline constexpr std::string_view kNoEnginePlugin = "no engine plugin installed";
inline constexpr std::string_view kNotRunning = "the engine is not running";
inline constexpr std::int64_t kPropsCacheMs = 30'000;
inline constexpr std::int64_t kPropsTimeoutMs = 5'000;

struct ActiveEngine {
    std::string plugin_id;
    std::string installed_version;
    bool operator==(const ActiveEngine&) const = default;
};

struct AceEngineHealth {
    std::optional<std::uint16_t> port;
    bool running = false;
};

// What the driver needs of the Core host besides the take sink.
class AceHost {
public:
    virtual ~AceHost() = default;
    // The first-generation pack that is active, or none.
    virtual std::optional<ActiveEngine> active_engine() const = 0;
    virtual std::optional<AceEngineHealth> health(std::string_view plugin_id) const = 0;
    virtual std::shared_ptr<quarn_sidecar::transport::SidecarTransport>
    sidecar_transport() const = 0;
};

using quarn_engine_api::take_sink::TakeSink;

struct PropsCache {
    props::EngineProps properties;
    std::string cache_key;
    std::int64_t expires_at = 0;
};

// The capabilities this engine declares, built anew on each call.
quarn_contract::engine_info::EngineCapabilities ace_capabilities();

class AceCompatProvider final : public quarn_engine_api::provider::EngineProvider {
    struct Private {};

public:
    AceCompatProvider(Private, std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
                      std::shared_ptr<transport::Clock> clock,
                      std::shared_ptr<client::EngineClient> client);

    // `poll_interval_ms`, when given, replaces the client's pace of asking a running job.
    static std::shared_ptr<AceCompatProvider>
    make(std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
         boost::asio::any_io_executor executor,
         std::optional<std::uint64_t> poll_interval_ms = std::nullopt);
    static std::shared_ptr<AceCompatProvider>
    with_clock(std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
               std::shared_ptr<transport::Clock> clock, boost::asio::any_io_executor executor,
               std::optional<std::uint64_t> poll_interval_ms = std::nullopt);
    static std::shared_ptr<AceCompatProvider>
    with_client(std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
                std::shared_ptr<transport::Clock> clock,
                std::shared_ptr<client::EngineClient> client);
    // The job client's dependencies: the active pack's sidecar, the sink, the clock.
    static client::EngineDeps host_client_deps(const std::shared_ptr<AceHost>& host,
                                               std::shared_ptr<TakeSink> sink,
                                               std::shared_ptr<transport::Clock> clock,
                                               boost::asio::any_io_executor executor);

    // Replaces the seed source of request resolution.
    void set_seed_source(request::SeedSource seeds) const;

    std::vector<progress::GenerationProgressEvent> ingest_stderr_line(std::string_view line) const;
    boost::asio::awaitable<std::expected<props::EngineProps, std::string>>
    live_props(ActiveEngine engine) const;
    Async<GenerateRequest> resolve(GenerateRequest request) const;

    // QueueRecipeRules
    std::optional<std::string>
    canonical_request_error(const quarn_json::Value& request) const override;
    bool valid_blueprint(std::string_view blueprint) const override;
    bool is_comparison_control(const GenerateRequest& request) const override;
    std::optional<std::string>
    comparison_recipe_error(const GenerateRequest& control,
                            const GenerateRequest& candidate) const override;
    // EngineProvider
    std::string id() const override { return std::string(kProviderId); }
    Async<quarn_contract::engine_info::EngineInfo> engine_info() const override;
    std::optional<std::string> active_engine_id() const override;
    std::optional<std::string> request_error(const quarn_json::Value& request) const override;
    Async<GenerateRequest> resolve_queued_request(GenerateRequest request) const override;
    Async<ComparisonPair> resolve_comparison_pair(GenerateRequest request,
                                                  ComparisonVariant variant) const override;
    StartResult start_generate(GenerateRequest request,
                               std::optional<std::string> blueprint) const override;
    std::expected<JobState, std::string> job_state(std::string_view job_id) const override;
    Async<std::optional<JobState>> settled(std::string job_id) const override;
    Async<void> cancel_direct(std::string job_id) const override;
    Async<std::optional<std::string>> abort_active(std::string code,
                                                   std::string message) const override;
    std::optional<std::string> blueprint(std::string_view job_id) const override;

    const std::shared_ptr<client::EngineClient>& job_client() const noexcept { return client_; }

private:
    bool running(const ActiveEngine& engine) const;

    std::shared_ptr<AceHost> host_;
    std::shared_ptr<TakeSink> sink_;
    std::shared_ptr<transport::Clock> clock_;
    std::shared_ptr<client::EngineClient> client_;
    mutable quarn_async::AsyncMutex props_lock_;
    mutable std::optional<PropsCache> props_cache_; // guarded by props_lock_
    mutable std::mutex seed_mutex_;
    mutable request::SeedSource seed_source_;
};

} // namespace quarn_engine_ace::driver
