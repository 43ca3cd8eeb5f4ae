#include "quarn_engine_v2/driver.hpp"

#include "quarn_engine_api/v2_jobs/narrowing.hpp"
#include "quarn_engine_v2/base_ops.hpp"
#include "quarn_engine_v2/capabilities.hpp"
#include "quarn_engine_v2/request.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>

namespace quarn_engine_v2::driver {

namespace asio = boost::asio;
using quarn_contract::engine_info::EngineInfo;
using quarn_contract::engine_info::EngineProfile;
using quarn_contract::engine_info::EngineRuntimeInfo;
using quarn_contract::engine_info::ProfileRange;
using quarn_engine_api::provider::EngineProviderError;
using quarn_json::Object;
using quarn_json::Value;
using quarn_sidecar::transport::TransportError;
using quarn_sidecar::transport::TransportRequest;

// ---- Shared state -------------------------------------------------------------------------------

std::expected<InstalledEngine, std::string> Shared_::installed() const {
    const std::string not_installed(kNotInstalled);
    auto version = host->active_version(plugin_id);
    if (!version || version->empty()) return std::unexpected(not_installed);
    auto manifest = host->installed_manifest(plugin_id, *version);
    if (!manifest) return std::unexpected(not_installed);
    const bool v2 = manifest->engine && manifest->engine->protocol_version == 2;
    if (v2 && manifest->executable && !manifest->executable->idle_unload_minutes)
        manifest->executable->idle_unload_minutes = 10;
    if (!v2) return std::unexpected(not_installed);
    return InstalledEngine{std::move(*manifest), plugin_id, *version};
}

asio::awaitable<std::expected<void, std::string>>
Shared_::ensure_running(const InstalledEngine& engine) {
    gate->disarm();
    // An idle stop already under way finishes first; the start then brings the sidecar back.
    auto lock = gate->run_lock().lock();
    auto guard = co_await std::move(lock);
    if (auto health = host->sidecar_health(plugin_id); health && health->running)
        co_return std::expected<void, std::string>();
    auto op = host->start_sidecar(engine.manifest);
    co_return co_await std::move(op);
}

void Shared_::arm_idle_unload(std::string_view id) {
    auto engine = installed();
    if (!engine || !engine->manifest.executable) return;
    const auto minutes = engine->manifest.executable->idle_unload_minutes;
    if (!minutes || !(*minutes > 0)) return;
    const double seconds = *minutes * 60.0;
    if (!(seconds < 18446744073709551616.0)) return;
    const double nanos = seconds * 1e9;
    if (!(nanos < 9.2e18)) return; // beyond what a timer can wait
    auto self = shared_from_this();
    gate->arm(runtime, std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)),
              [self, plugin = std::string(id)]() -> asio::awaitable<void> {
                  auto op = self->host->stop_sidecar(plugin);
                  auto stopped = co_await std::move(op);
                  if (!stopped) {
                      Object fields;
                      fields["id"] = plugin;
                      fields["error"] = "Error: " + stopped.error();
                      self->host->log_warn("idle engine unload failed", std::move(fields));
                  }
              });
}

std::expected<std::shared_ptr<const descriptor::SignedDescriptorV2>, std::string>
Shared_::read_signed(const InstalledEngine& engine) {
    const auto dir = host->version_dir(engine.plugin_id, engine.version);
    auto read = signed_cache->read(engine.plugin_id, engine.version, engine.manifest, dir);
    if (!read) return std::unexpected(read.error().display());
    return std::move(*read);
}

namespace {

asio::awaitable<void> fetch_live(std::shared_ptr<LiveFetch> fetch, std::string plugin_id,
                                 std::shared_ptr<V2Host> host,
                                 std::shared_ptr<const descriptor::SignedDescriptorV2> signed_) {
    auto result = [&]() -> asio::awaitable<LiveResult> {
        auto transport = host->sidecar_transport();
        // The body is capped while it is read: one byte over the descriptor cap is enough to
        // know it is too large.
        auto request = TransportRequest::get("/v2/descriptor")
                           .with_timeout(kLiveDescriptorLimit)
                           .with_max_bytes(descriptor::kDescriptorMaxBytes + 1);
        auto op = transport->request(plugin_id, std::move(request));
        auto answer = co_await std::move(op);
        if (!answer) {
            if (answer.error().is<TransportError::Timeout>())
                co_return std::unexpected(std::string("engine /v2/descriptor timed out"));
            if (answer.error().is<TransportError::TooLarge>())
                co_return std::unexpected(
                    std::string("live engine descriptor exceeds the size cap"));
            co_return std::unexpected(answer.error().display());
        }
        if (!answer->ok())
            co_return std::unexpected("engine /v2/descriptor answered HTTP " +
                                      std::to_string(answer->status));
        const std::string text = quarn_storage::utf8::lossy(answer->body);
        if (text.size() > descriptor::kDescriptorMaxBytes)
            co_return std::unexpected(std::string("live engine descriptor exceeds the size cap"));
        auto value = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins});
        if (!value)
            co_return std::unexpected(std::string("live engine descriptor is not valid JSON"));
        auto live = quarn_engine_api::v2::parse_engine_descriptor_v2_at(*value, "live");
        if (!live)
            co_return std::unexpected(
                "live engine descriptor rejected: " +
                (live.error().empty() ? std::string("undefined") : live.error().front()));
        auto broader = quarn_engine_api::v2_jobs::narrowing::engine_descriptor_narrowing_errors_v2(
            signed_->descriptor, *live);
        if (!broader.empty())
            co_return std::unexpected("live engine descriptor rejected: " + broader.front());
        co_return std::move(*live);
    };
    auto op = result();
    LiveResult outcome = co_await std::move(op);
    fetch->result.set(std::optional<LiveResult>(std::move(outcome)));
}

} // namespace

asio::awaitable<LiveResult> Shared_::live_descriptor(const InstalledEngine& engine) {
    auto signed_ = read_signed(engine);
    if (!signed_) co_return std::unexpected(signed_.error());
    std::string port = "down";
    if (auto health = host->sidecar_health(plugin_id); health && health->port != 0)
        port = std::to_string(health->port);
    const std::string key = engine.plugin_id + "@" + engine.version + ":" + port;
    const std::uint64_t now = clock();
    std::shared_ptr<LiveFetch> fetch;
    std::uint64_t generation = 0;
    bool start = false;
    {
        std::lock_guard lock(live_mutex);
        if (live && live->key == key && live->expiry > now) {
            fetch = live->fetch;
            generation = live->generation;
        } else {
            fetch = std::make_shared<LiveFetch>();
            generation = ++fetch_generation;
            live = LiveCache{key, now + kLiveDescriptorTtlMs, fetch, generation};
            start = true;
        }
    }
    if (start)
        asio::co_spawn(runtime, fetch_live(fetch, plugin_id, host, *signed_), asio::detached);
    auto receiver = fetch->result.subscribe();
    std::optional<LiveResult> got = receiver.get();
    if (!got) {
        auto wait =
            receiver.wait_for([](const std::optional<LiveResult>& r) { return r.has_value(); });
        auto waited = co_await std::move(wait);
        if (waited) got = std::move(*waited);
    }
    if (!got || !*got) {
        std::lock_guard lock(live_mutex);
        if (live && live->generation == generation) live.reset();
        co_return std::unexpected(got ? got->error()
                                      : std::string("engine /v2/descriptor timed out"));
    }
    const auto dir = host->version_dir(engine.plugin_id, engine.version);
    co_return base_ops::advertise_base_ops(**got, engine.manifest, dir);
}

asio::awaitable<std::optional<EngineInfo>> Shared_::described_info() {
    auto engine = installed();
    if (!engine) co_return std::nullopt;
    const auto health = host->sidecar_health(plugin_id);
    const bool running = health && health->running;
    auto failure = [&](std::string text) {
        EngineInfo info;
        info.id = plugin_id;
        info.running = running;
        info.starts_on_demand = true;
        info.runtime_error = std::move(text);
        return info;
    };
    auto signed_ = read_signed(*engine);
    if (!signed_) co_return failure(signed_.error());
    EngineDescriptorV2 descriptor;
    if (running) {
        auto op = live_descriptor(*engine);
        auto live = co_await std::move(op);
        if (!live) co_return failure(live.error());
        descriptor = std::move(*live);
    } else {
        descriptor =
            base_ops::advertise_base_ops((*signed_)->descriptor, engine->manifest,
                                         host->version_dir(engine->plugin_id, engine->version));
    }
    auto op = request::operation_of(descriptor);
    if (!op) co_return failure(op.error());
    auto model_text = [&](const std::string& model_id) {
        for (const auto& m : descriptor.models)
            if (m.id == model_id) return m.id + "@" + m.revision;
        return model_id;
    };
    std::vector<EngineProfile> profiles;
    for (const auto& p : descriptor.profiles) {
        const auto& ids = (*op)->profile_ids;
        if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) continue;
        EngineProfile profile;
        profile.id = p.id;
        profile.name = p.label;
        profile.synth_model = model_text(p.model_id);
        profile.steps = ProfileRange{1, 1, 1};
        profile.guidance = ProfileRange{1, 1, 1};
        profile.shift = 0;
        profile.solver = quarn_contract::engine::EngineSolver::Euler;
        profile.fixed_recipe = true;
        profiles.push_back(std::move(profile));
    }
    auto capabilities = capabilities::v2_capabilities(descriptor);
    if (!capabilities) co_return failure(capabilities.error());
    EngineRuntimeInfo runtime_info;
    runtime_info.version = engine->version;
    for (const auto& m : descriptor.models)
        runtime_info.synth_models.push_back(m.id + "@" + m.revision);
    runtime_info.default_synth_model =
        runtime_info.synth_models.empty() ? std::string() : runtime_info.synth_models.front();
    EngineInfo info;
    info.id = plugin_id;
    info.running = running;
    info.starts_on_demand = true;
    info.profiles = std::move(profiles);
    info.capabilities = std::move(*capabilities);
    info.runtime = std::move(runtime_info);
    co_return info;
}

// ---- Job dependencies ---------------------------------------------------------------------------

asio::awaitable<std::expected<DriverDeps::Ready, std::string>> DriverDeps::ready() {
    auto engine = shared_->installed();
    if (!engine) co_return std::unexpected(engine.error());
    auto signed_ = shared_->read_signed(*engine);
    if (!signed_) co_return std::unexpected(signed_.error());
    auto start = shared_->ensure_running(*engine);
    auto running = co_await std::move(start);
    if (!running) co_return std::unexpected(running.error());
    auto fetch = shared_->live_descriptor(*engine);
    auto live = co_await std::move(fetch);
    if (!live) co_return std::unexpected(live.error());
    co_return Ready{std::move(*engine), std::move(*signed_), std::move(*live)};
}

jobs::Async<jobs::V2JobContext> DriverDeps::prepare(GenerateRequest request) {
    auto op = ready();
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(jobs::HostError{r.error()});
    request::RecipeContext context{shared_->provider_id, r->engine.version, r->signed_->digest,
                                   r->live};
    auto recipe = request::build_recipe(request, context);
    if (!recipe) co_return std::unexpected(jobs::HostError{recipe.error()});
    co_return jobs::V2JobContext{
        std::move(*recipe), {r->engine.plugin_id, r->engine.version}, std::move(r->live)};
}

jobs::Async<jobs::V2JobContext> DriverDeps::prepare_derive(derive::DeriveJob job) {
    // Base-model operations are refused before the engine is started.
    if (auto refused = base_ops::admit_base_op(job.recipe.operation))
        co_return std::unexpected(jobs::HostError{*refused});
    auto op = ready();
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(jobs::HostError{r.error()});
    if (auto changed = derive::check_planned(job.recipe, shared_->provider_id, r->engine.version,
                                             r->signed_->digest, r->live))
        co_return std::unexpected(jobs::HostError{*changed});
    co_return jobs::V2JobContext{
        job.recipe, {r->engine.plugin_id, r->engine.version}, std::move(r->live)};
}

std::shared_ptr<TakeSink> DriverDeps::takes() {
    return shared_->sink;
}

void DriverDeps::on_idle(std::string plugin_id) {
    if (shared_->gate->has_live()) return;
    shared_->arm_idle_unload(plugin_id);
}

std::expected<WavFacts, std::string> DriverDeps::parse_wav(std::span<const std::byte> bytes) {
    return shared_->host->parse_wav(bytes);
}

std::shared_ptr<quarn_sidecar::transport::SidecarTransport> DriverDeps::sidecar_transport() {
    return shared_->host->sidecar_transport();
}

fs::path DriverDeps::staging_root() {
    return shared_->host->staging_root();
}

std::shared_ptr<jobs::EngineGate> DriverDeps::gate() {
    return shared_->gate;
}

// ---- Provider -----------------------------------------------------------------------------------

namespace {

std::shared_ptr<Shared_> make_shared_state(std::string plugin_id, std::shared_ptr<V2Host> host,
                                           std::shared_ptr<TakeSink> sink,
                                           asio::any_io_executor runtime,
                                           const jobs::V2ClientOptions& options) {
    auto s = std::make_shared<Shared_>();
    s->runtime = std::move(runtime);
    s->plugin_id = plugin_id;
    s->provider_id = "engine-v2:" + plugin_id;
    s->gate = host->engine_gate(plugin_id);
    s->host = std::move(host);
    s->sink = std::move(sink);
    s->clock = options.now_ms;
    return s;
}

} // namespace

EngineV2Provider::EngineV2Provider(std::string plugin_id, std::shared_ptr<V2Host> host,
                                   std::shared_ptr<TakeSink> sink, asio::any_io_executor runtime,
                                   jobs::V2ClientOptions options)
    : shared_(make_shared_state(std::move(plugin_id), std::move(host), std::move(sink), runtime,
                                options)),
      client_(std::make_shared<DriverDeps>(shared_), std::move(options), runtime) {}

std::expected<std::string, jobs::EngineV2Error>
EngineV2Provider::derive(derive::DeriveJob job) const {
    auto engine = shared_->installed();
    if (!engine) return std::unexpected(jobs::EngineV2Error("engine_error", engine.error()));
    auto request = job.request();
    return client_.spawn(std::move(request), std::move(job));
}

std::optional<std::string> EngineV2Provider::canonical_request_error(const Value& request) const {
    return request::v2_canonical_request_error(request);
}

bool EngineV2Provider::valid_blueprint(std::string_view) const {
    return false;
}

bool EngineV2Provider::is_comparison_control(const GenerateRequest&) const {
    return false;
}

std::optional<std::string> EngineV2Provider::comparison_recipe_error(const GenerateRequest&,
                                                                     const GenerateRequest&) const {
    return std::string(kNoComparisons);
}

std::string EngineV2Provider::id() const {
    return shared_->provider_id;
}

quarn_engine_api::provider::Async<EngineInfo> EngineV2Provider::engine_info() const {
    auto op = shared_->described_info();
    auto info = co_await std::move(op);
    if (!info) co_return std::unexpected(EngineProviderError::msg(std::string(kNotInstalled)));
    co_return std::move(*info);
}

std::optional<std::string> EngineV2Provider::active_engine_id() const {
    if (!shared_->installed()) return std::nullopt;
    return shared_->plugin_id;
}

std::optional<std::string> EngineV2Provider::request_error(const Value& request) const {
    return request::v2_request_error(request);
}

quarn_engine_api::provider::Async<GenerateRequest>
EngineV2Provider::resolve_queued_request(GenerateRequest request) const {
    auto engine = shared_->installed();
    if (!engine) co_return std::unexpected(EngineProviderError::msg(engine.error()));
    auto signed_ = shared_->read_signed(*engine);
    if (!signed_) co_return std::unexpected(EngineProviderError::msg(signed_.error()));
    auto resolved = request::resolve_v2_request(request, (*signed_)->descriptor);
    if (!resolved) co_return std::unexpected(EngineProviderError::msg(resolved.error()));
    co_return std::move(*resolved);
}

quarn_engine_api::provider::Async<quarn_engine_api::provider::ComparisonPair>
EngineV2Provider::resolve_comparison_pair(GenerateRequest,
                                          quarn_engine_api::provider::ComparisonVariant) const {
    co_return std::unexpected(EngineProviderError::msg(std::string(kNoComparisons)));
}

quarn_engine_api::provider::StartResult
EngineV2Provider::start_generate(GenerateRequest request,
                                 std::optional<std::string> blueprint) const {
    if (blueprint) return std::unexpected(std::string(kNoComparisons));
    const Value json = quarn_json::to_value(request);
    if (auto problem = request::v2_canonical_request_error(json)) return std::unexpected(*problem);
    auto engine = shared_->installed();
    if (!engine) return std::unexpected(engine.error());
    // The prompt history is told on the side; its outcome never holds up the take.
    asio::co_spawn(
        shared_->runtime,
        [](std::shared_ptr<TakeSink> sink, std::string prompt) -> asio::awaitable<void> {
            auto op = sink->record_prompt(std::move(prompt));
            (void)co_await std::move(op);
        }(shared_->sink, request.prompt),
        asio::detached);
    auto spawned = client_.spawn(std::move(request), std::nullopt);
    if (!spawned) return std::unexpected(spawned.error().message);
    return std::move(*spawned);
}

std::expected<quarn_contract::engine::JobState, std::string>
EngineV2Provider::job_state(std::string_view job_id) const {
    if (auto state = client_.job_state(job_id)) return std::move(*state);
    return std::unexpected("unknown job " + std::string(job_id));
}

quarn_engine_api::provider::Async<std::optional<quarn_contract::engine::JobState>>
EngineV2Provider::settled(std::string job_id) const {
    auto op = client_.settled(std::move(job_id));
    co_return co_await std::move(op);
}

quarn_engine_api::provider::Async<void> EngineV2Provider::cancel_direct(std::string job_id) const {
    auto op = client_.cancel(std::move(job_id));
    co_await std::move(op);
    co_return quarn_engine_api::provider::ProviderResult<void>();
}

quarn_engine_api::provider::Async<std::optional<std::string>>
EngineV2Provider::abort_active(std::string code, std::string message) const {
    auto op = client_.abort_active(std::move(code), std::move(message));
    co_return co_await std::move(op);
}

std::optional<std::string> EngineV2Provider::blueprint(std::string_view) const {
    return std::nullopt;
}

} // namespace quarn_engine_v2::driver
