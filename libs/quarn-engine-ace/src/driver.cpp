#include "quarn_engine_ace/driver.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_engine_ace/comparison.hpp"
#include "quarn_engine_ace/protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace quarn_engine_ace::driver {

using quarn_contract::engine_info::EngineCapabilities;
using quarn_contract::engine_info::EngineInfo;
using quarn_engine_api::provider::EngineProviderError;
using quarn_engine_api::provider::ProviderResult;

namespace {
EngineProviderError failure(std::string message) {
    return EngineProviderError::msg(std::move(message));
}
} // namespace

EngineCapabilities ace_capabilities() {
    using quarn_contract::engine_v2::EngineCommonControlV2;
    EngineCapabilities c;
    c.protocol = 1;
    c.operation = "music.generate";
    c.lyrics = quarn_contract::engine_info::EngineLyricsMode::AceStructured;
    c.auto_lyrics = true;
    c.styles = true;
    c.seed = true;
    c.common_controls = {EngineCommonControlV2::NegativePrompt, EngineCommonControlV2::Bpm,
                         EngineCommonControlV2::Keyscale, EngineCommonControlV2::TimeSignature};
    c.duration = {4, 240};
    c.native_tuning = true;
    c.outputs = {*quarn_json::from_tag<quarn_contract::engine_v2::EngineOutputRoleV2>("mix")};
    return c;
}

AceCompatProvider::AceCompatProvider(Private, std::shared_ptr<AceHost> host,
                                     std::shared_ptr<TakeSink> sink,
                                     std::shared_ptr<transport::Clock> clock,
                                     std::shared_ptr<client::EngineClient> client)
    : host_(std::move(host)), sink_(std::move(sink)), clock_(std::move(clock)),
      client_(std::move(client)), seed_source_(request::system_uint32) {}

client::EngineDeps AceCompatProvider::host_client_deps(const std::shared_ptr<AceHost>& host,
                                                       std::shared_ptr<TakeSink> sink,
                                                       std::shared_ptr<transport::Clock> clock,
                                                       boost::asio::any_io_executor executor) {
    std::weak_ptr<AceHost> weak = host;
    auto sidecar = transport::EngineSidecar::resolving(
        host->sidecar_transport(), [weak]() -> std::expected<std::string, std::string> {
            auto h = weak.lock();
            auto active = h ? h->active_engine() : std::nullopt;
            if (!active) return std::unexpected(std::string(kNoEnginePlugin));
            return active->plugin_id;
        });
    auto deps = client::EngineDeps::make(std::move(sidecar), std::move(sink), std::move(executor));
    deps.clock = std::move(clock);
    return deps;
}

std::shared_ptr<AceCompatProvider>
AceCompatProvider::make(std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
                        boost::asio::any_io_executor executor,
                        std::optional<std::uint64_t> poll_interval_ms) {
    return with_clock(std::move(host), std::move(sink), std::make_shared<transport::SystemClock>(),
                      std::move(executor), poll_interval_ms);
}

std::shared_ptr<AceCompatProvider>
AceCompatProvider::with_clock(std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
                              std::shared_ptr<transport::Clock> clock,
                              boost::asio::any_io_executor executor,
                              std::optional<std::uint64_t> poll_interval_ms) {
    auto deps = host_client_deps(host, sink, clock, std::move(executor));
    if (poll_interval_ms) deps.poll_interval_ms = *poll_interval_ms;
    auto client = std::make_shared<client::EngineClient>(std::move(deps));
    return with_client(std::move(host), std::move(sink), std::move(clock), std::move(client));
}

std::shared_ptr<AceCompatProvider>
AceCompatProvider::with_client(std::shared_ptr<AceHost> host, std::shared_ptr<TakeSink> sink,
                               std::shared_ptr<transport::Clock> clock,
                               std::shared_ptr<client::EngineClient> client) {
    return std::make_shared<AceCompatProvider>(Private{}, std::move(host), std::move(sink),
                                               std::move(clock), std::move(client));
}

void AceCompatProvider::set_seed_source(request::SeedSource seeds) const {
    std::lock_guard lock(seed_mutex_);
    seed_source_ = std::move(seeds);
}

std::vector<progress::GenerationProgressEvent>
AceCompatProvider::ingest_stderr_line(std::string_view line) const {
    return client_->ingest_stderr_line(line);
}

bool AceCompatProvider::running(const ActiveEngine& engine) const {
    auto health = host_->health(engine.plugin_id);
    return health && health->running;
}

boost::asio::awaitable<std::expected<props::EngineProps, std::string>>
AceCompatProvider::live_props(ActiveEngine engine) const {
    using Out = std::expected<props::EngineProps, std::string>;
    auto health = host_->health(engine.plugin_id);
    if (!health || !health->running) co_return Out(std::unexpect, std::string(kNotRunning));
    const std::string key = engine.plugin_id + "@" + engine.installed_version + ":" +
                            (health->port ? std::to_string(*health->port) : "unknown");
    auto guard = co_await props_lock_.lock();
    const std::int64_t now = clock_->now();
    if (props_cache_ && props_cache_->cache_key == key && props_cache_->expires_at > now)
        co_return props_cache_->properties;
    props_cache_.reset();
    auto request = quarn_sidecar::transport::TransportRequest::get("/props");
    // One byte past the limit tells "too large" apart from a body of exactly the limit.
    request.max_bytes = props::kPropsMaxBytes + 1;
    request.timeout = std::chrono::milliseconds(kPropsTimeoutMs);
    // The transport must outlive the exchange it runs.
    const auto via = host_->sidecar_transport();
    auto sent = via->request(engine.plugin_id, std::move(request));
    auto answer = co_await std::move(sent);
    if (!answer) {
        using quarn_sidecar::transport::TransportError;
        if (answer.error().is<TransportError::Timeout>())
            co_return Out(std::unexpect, std::string("engine /props timed out"));
        if (answer.error().is<TransportError::TooLarge>())
            co_return Out(std::unexpect, std::string("engine /props response is too large"));
        co_return Out(std::unexpect, answer.error().display());
    }
    auto parsed = props::read_engine_props(*answer);
    if (!parsed) co_return Out(std::unexpect, std::move(parsed.error()));
    props_cache_ = PropsCache{*parsed, key, now + kPropsCacheMs};
    co_return std::move(*parsed);
}

std::optional<std::string>
AceCompatProvider::canonical_request_error(const quarn_json::Value& request) const {
    return request::canonical_request_error(request);
}

bool AceCompatProvider::valid_blueprint(std::string_view blueprint) const {
    return protocol::valid_comparison_blueprint(blueprint);
}

bool AceCompatProvider::is_comparison_control(const GenerateRequest& request) const {
    return request.preset == "turbo-validated";
}

std::optional<std::string>
AceCompatProvider::comparison_recipe_error(const GenerateRequest& control,
                                           const GenerateRequest& candidate) const {
    return comparison::comparison_recipe_error(control, candidate);
}

Async<EngineInfo> AceCompatProvider::engine_info() const {
    EngineInfo info;
    auto active = host_->active_engine();
    if (!active) co_return info;
    info.id = active->plugin_id;
    if (!running(*active)) co_return info;
    info.running = true;
    auto fetch = live_props(*active);
    auto props = co_await std::move(fetch);
    if (!props) {
        info.runtime_error = std::move(props.error());
        co_return info;
    }
    info.runtime = props::runtime_from_props(*props);
    info.profiles = props::profiles_from_props(*props);
    if (info.profiles.empty())
        info.runtime_error = "engine /props has no validated installed turbo profile";
    else
        info.capabilities = ace_capabilities();
    co_return info;
}

std::optional<std::string> AceCompatProvider::active_engine_id() const {
    auto active = host_->active_engine();
    if (!active) return std::nullopt;
    return active->plugin_id;
}

std::optional<std::string>
AceCompatProvider::request_error(const quarn_json::Value& request) const {
    return request::generation_request_error(request);
}

Async<GenerateRequest> AceCompatProvider::resolve(GenerateRequest request) const {
    using Out = ProviderResult<GenerateRequest>;
    auto active = host_->active_engine();
    if (!active) co_return Out(std::unexpect, failure(std::string(kNoEngineInstalled)));
    auto fetch = live_props(*active);
    auto props = co_await std::move(fetch);
    if (!props) co_return Out(std::unexpect, failure(std::move(props.error())));
    std::lock_guard lock(seed_mutex_);
    auto resolved = request::resolve_generation_request(request, *props, seed_source_);
    if (!resolved) co_return Out(std::unexpect, failure(std::move(resolved.error())));
    co_return std::move(*resolved);
}

Async<GenerateRequest> AceCompatProvider::resolve_queued_request(GenerateRequest request) const {
    auto op = resolve(std::move(request));
    co_return co_await std::move(op);
}

Async<ComparisonPair> AceCompatProvider::resolve_comparison_pair(GenerateRequest request,
                                                                 ComparisonVariant variant) const {
    using Out = ProviderResult<ComparisonPair>;
    GenerateRequest control = std::move(request);
    control.preset = "turbo-validated";
    auto config = control.config.value_or(quarn_contract::engine::GenerateConfig{});
    config.steps = 8;
    config.guidance = 1;
    config.shift = 3;
    config.solver = quarn_contract::engine::EngineSolver::Euler;
    config.synth_model.reset();
    control.config = std::move(config);
    auto first = resolve(std::move(control));
    auto resolved_control = co_await std::move(first);
    if (!resolved_control) co_return Out(std::unexpect, std::move(resolved_control.error()));
    GenerateRequest candidate;
    candidate.prompt = resolved_control->prompt;
    candidate.lyrics = resolved_control->lyrics;
    candidate.duration_sec = resolved_control->duration_sec;
    candidate.seed = resolved_control->seed;
    candidate.extra = resolved_control->extra;
    candidate.preset = variant.profile_id;
    auto cc = resolved_control->config.value_or(quarn_contract::engine::GenerateConfig{});
    cc.steps = variant.steps;
    cc.guidance = variant.guidance;
    cc.shift.reset();
    cc.solver.reset();
    cc.synth_model.reset();
    candidate.config = std::move(cc);
    auto second = resolve(std::move(candidate));
    auto resolved_candidate = co_await std::move(second);
    if (!resolved_candidate) co_return Out(std::unexpect, std::move(resolved_candidate.error()));
    if (auto e = comparison::comparison_recipe_error(*resolved_control, *resolved_candidate))
        co_return Out(std::unexpect, failure(std::move(*e)));
    co_return ComparisonPair{std::move(*resolved_control), std::move(*resolved_candidate)};
}

StartResult AceCompatProvider::start_generate(GenerateRequest request,
                                              std::optional<std::string> blueprint) const {
    auto value = request::request_value(request);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto e = request::canonical_request_error(*value)) return std::unexpected(std::move(*e));
    auto active = host_->active_engine();
    if (!active) return std::unexpected(std::string(kNoEngineInstalled));
    if (!running(*active)) return std::unexpected(std::string(kNotRunning));
    // The prompt history is told without waiting; its outcome does not matter here.
    auto remember = [](std::shared_ptr<TakeSink> sink,
                       std::string prompt) -> boost::asio::awaitable<void> {
        auto op = sink->record_prompt(std::move(prompt));
        (void)co_await std::move(op);
    };
    boost::asio::co_spawn(client_->executor(), remember(sink_, request.prompt),
                          boost::asio::detached);
    auto id = client_->generate(
        std::move(request),
        client::GenerationEngineIdentity{active->plugin_id, active->installed_version},
        std::move(blueprint));
    if (!id) return std::unexpected(std::move(id.error().message));
    return std::move(*id);
}

std::expected<JobState, std::string> AceCompatProvider::job_state(std::string_view job_id) const {
    auto state = client_->job_state(job_id);
    if (!state) return std::unexpected("unknown job " + std::string(job_id));
    return std::move(*state);
}

Async<std::optional<JobState>> AceCompatProvider::settled(std::string job_id) const {
    auto op = client_->settled(std::move(job_id));
    co_return co_await std::move(op);
}

Async<void> AceCompatProvider::cancel_direct(std::string job_id) const {
    auto op = client_->cancel(std::move(job_id));
    co_await std::move(op);
    co_return ProviderResult<void>{};
}

Async<std::optional<std::string>> AceCompatProvider::abort_active(std::string code,
                                                                  std::string message) const {
    auto op = client_->abort_active(std::move(code), std::move(message));
    co_return co_await std::move(op);
}

std::optional<std::string> AceCompatProvider::blueprint(std::string_view job_id) const {
    return client_->blueprint(job_id);
}

} // namespace quarn_engine_ace::driver
