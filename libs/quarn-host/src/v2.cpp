#include "quarn_core/host/v2.hpp"

#include "quarn_core/host/take_sink.hpp"
#include "quarn_engine_v2/request.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_media/wav.hpp"

namespace quarn_core::host::v2 {

namespace asio = boost::asio;
using quarn_engine_v2::driver::HostAsync;
using quarn_json::Value;

fs::path CoreV2Host::version_dir(std::string_view plugin_id, std::string_view version) const {
    return host_->version_dir(plugin_id, version);
}

HostAsync<void> CoreV2Host::start_sidecar(PluginManifest manifest) {
    auto op = host_->start(std::move(manifest));
    co_return co_await std::move(op);
}

HostAsync<void> CoreV2Host::stop_sidecar(std::string plugin_id) {
    auto op = host_->supervisor().stop(std::move(plugin_id));
    co_await std::move(op);
    co_return std::expected<void, std::string>();
}

std::optional<std::string> CoreV2Host::active_version(std::string_view plugin_id) const {
    auto s = host_->store();
    if (!s) return std::nullopt;
    auto status = s->status(plugin_id);
    if (!status || !status->active_version || status->active_version->empty()) return std::nullopt;
    return *status->active_version;
}

std::expected<quarn_contract::media::WavFacts, std::string>
CoreV2Host::parse_wav(std::span<const std::byte> bytes) const {
    auto facts = quarn_media::wav::parse_wav(bytes);
    if (!facts) return std::unexpected(facts.error().display());
    return std::move(*facts);
}

std::shared_ptr<quarn_sidecar::transport::SidecarTransport> CoreV2Host::sidecar_transport() const {
    return host_->sidecar_transport();
}

void CoreV2Host::log_warn(std::string_view message, quarn_json::Object fields) const {
    host_->log().warn(kV2LogTarget, message,
                      {{"message", Value(message)},
                       {"fields", Value(quarn_json::to_string(Value(std::move(fields))))}});
}

std::optional<quarn_sidecar::supervisor::SidecarHealth>
CoreV2Host::sidecar_health(std::string_view plugin_id) const {
    auto all = host_->supervisor().health_all();
    auto it = all.find(std::string(plugin_id));
    if (it == all.end()) return std::nullopt;
    return it->second;
}

std::expected<PluginManifest, std::string>
CoreV2Host::installed_manifest(std::string_view plugin_id, std::string_view version) const {
    auto s = host_->store();
    if (!s) return std::unexpected(s.error());
    auto manifest = s->read_installed_manifest(plugin_id, version);
    if (!manifest) return std::unexpected(std::string("the installed manifest could not be read"));
    return std::move(*manifest);
}

fs::path CoreV2Host::staging_root() const {
    return host_->data_dir() / "engine-staging";
}

std::shared_ptr<quarn_engine_v2::jobs::EngineGate>
CoreV2Host::engine_gate(std::string_view plugin_id) {
    return host_->engine_gates().get(plugin_id);
}

std::expected<std::string, seams::EngineV2Error>
HostV2Provider::derive(seams::DeriveJob job) const {
    return inner_->derive(std::move(job));
}

seams::EngineV2Factory engine_v2_factory(quarn_engine_v2::jobs::V2ClientOptions options) {
    return [options](
               std::string plugin_id, std::shared_ptr<CoreHost> host,
               boost::asio::any_io_executor executor) -> std::shared_ptr<const seams::V2Provider> {
        auto inner = std::make_shared<const quarn_engine_v2::driver::EngineV2Provider>(
            std::move(plugin_id), std::make_shared<CoreV2Host>(host),
            std::make_shared<HostTakeSink>(host), std::move(executor), options);
        return std::make_shared<const HostV2Provider>(std::move(inner));
    };
}

seams::V2RequestCheck v2_request_check() {
    return [](const quarn_json::Value& request) {
        return quarn_engine_v2::request::v2_canonical_request_error(request);
    };
}

} // namespace quarn_core::host::v2
