#pragma once
// The Core host's side of the second-generation engine driver: the driver's host interface over
// the plug-in store, the sidecar supervisor and the WAV reader (takes go to the host's take
// sink), and the factories that wire real second-generation providers into the engine registry
// and the derive seam.
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/seams.hpp"

#include "quarn_engine_v2/driver.hpp"

#include <memory>

namespace quarn_core::host::v2 {

inline constexpr std::string_view kV2LogTarget = "quarn_core::host::v2";

class CoreV2Host final : public quarn_engine_v2::driver::V2Host {
public:
    explicit CoreV2Host(std::shared_ptr<CoreHost> host) : host_(std::move(host)) {}

    fs::path version_dir(std::string_view plugin_id, std::string_view version) const override;
    quarn_engine_v2::driver::HostAsync<void> start_sidecar(PluginManifest manifest) override;
    quarn_engine_v2::driver::HostAsync<void> stop_sidecar(std::string plugin_id) override;
    std::optional<std::string> active_version(std::string_view plugin_id) const override;
    std::expected<quarn_contract::media::WavFacts, std::string>
    parse_wav(std::span<const std::byte> bytes) const override;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() const override;
    void log_warn(std::string_view message, quarn_json::Object fields) const override;
    std::optional<quarn_sidecar::supervisor::SidecarHealth>
    sidecar_health(std::string_view plugin_id) const override;
    std::expected<PluginManifest, std::string>
    installed_manifest(std::string_view plugin_id, std::string_view version) const override;
    fs::path staging_root() const override;
    std::shared_ptr<quarn_engine_v2::jobs::EngineGate>
    engine_gate(std::string_view plugin_id) override;

private:
    std::shared_ptr<CoreHost> host_;
};

// The registry's and the derive seam's driver: a second-generation provider over the host.
class HostV2Provider final : public seams::V2Provider {
    using GenerateRequest = quarn_contract::engine::GenerateRequest;

public:
    explicit HostV2Provider(std::shared_ptr<const quarn_engine_v2::driver::EngineV2Provider> inner)
        : inner_(std::move(inner)) {}

    std::expected<std::string, seams::EngineV2Error> derive(seams::DeriveJob job) const override;
    std::optional<std::string>
    canonical_request_error(const quarn_json::Value& request) const override {
        return inner_->canonical_request_error(request);
    }
    bool valid_blueprint(std::string_view b) const override { return inner_->valid_blueprint(b); }
    bool is_comparison_control(const GenerateRequest& r) const override {
        return inner_->is_comparison_control(r);
    }
    std::optional<std::string> comparison_recipe_error(const GenerateRequest& a,
                                                       const GenerateRequest& b) const override {
        return inner_->comparison_recipe_error(a, b);
    }
    std::string id() const override { return inner_->id(); }
    quarn_engine_api::provider::Async<quarn_contract::engine_info::EngineInfo>
    engine_info() const override {
        return inner_->engine_info();
    }
    std::optional<std::string> active_engine_id() const override {
        return inner_->active_engine_id();
    }
    std::optional<std::string> request_error(const quarn_json::Value& r) const override {
        return inner_->request_error(r);
    }
    quarn_engine_api::provider::Async<GenerateRequest>
    resolve_queued_request(GenerateRequest r) const override {
        return inner_->resolve_queued_request(std::move(r));
    }
    quarn_engine_api::provider::Async<quarn_engine_api::provider::ComparisonPair>
    resolve_comparison_pair(GenerateRequest r,
                            quarn_engine_api::provider::ComparisonVariant v) const override {
        return inner_->resolve_comparison_pair(std::move(r), std::move(v));
    }
    quarn_engine_api::provider::StartResult
    start_generate(GenerateRequest r, std::optional<std::string> b) const override {
        return inner_->start_generate(std::move(r), std::move(b));
    }
    std::expected<quarn_contract::engine::JobState, std::string>
    job_state(std::string_view id) const override {
        return inner_->job_state(id);
    }
    quarn_engine_api::provider::Async<std::optional<quarn_contract::engine::JobState>>
    settled(std::string id) const override {
        return inner_->settled(std::move(id));
    }
    quarn_engine_api::provider::Async<void> cancel_direct(std::string id) const override {
        return inner_->cancel_direct(std::move(id));
    }
    quarn_engine_api::provider::Async<std::optional<std::string>>
    abort_active(std::string code, std::string message) const override {
        return inner_->abort_active(std::move(code), std::move(message));
    }
    std::optional<std::string> blueprint(std::string_view id) const override {
        return inner_->blueprint(id);
    }

    const quarn_engine_v2::driver::EngineV2Provider& inner() const { return *inner_; }

private:
    std::shared_ptr<const quarn_engine_v2::driver::EngineV2Provider> inner_;
};

// Makes second-generation providers over the Core host; `options` tunes their job clients
// (tests poll faster).
seams::EngineV2Factory engine_v2_factory(quarn_engine_v2::jobs::V2ClientOptions options =
                                             quarn_engine_v2::jobs::V2ClientOptions::standard());
// The second-generation canonical request check.
seams::V2RequestCheck v2_request_check();

} // namespace quarn_core::host::v2
