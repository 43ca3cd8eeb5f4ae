#include "quarn_sidecar/supervisor.hpp"
#include "race.hpp"

#include "quarn_sidecar/health.hpp"
#include "quarn_sidecar/leftovers.hpp"
#include "quarn_sidecar/transport/http.hpp"

#include "quarn_async/oneshot.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_process/launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

namespace quarn_sidecar::supervisor {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quarn_sidecar::supervisor";

quarn_json::Value text(std::string_view s) {
    return quarn_json::Value(boost::json::string_view(s));
}

std::string compute_text(bool cpu_fallback) {
    return cpu_fallback ? "cpu (GPU fallback)" : "";
}

gpu_fallback::EngineExit engine_exit(const instance::SidecarExitError& exit) {
    return {exit.code, exit.signal, exit.stderr_tail};
}

} // namespace

struct Inner {
    explicit Inner(SupervisorConfig c) : config(std::move(c)) {}

    // Nothing the supervisor started outlives it: every supervised process is killed.
    ~Inner() {
        for (auto& [id, entry] : registry) {
            auto state = entry->state();
            state->stopping = true;
            state->instance.child.kill(spawn::KillSignal::Force);
        }
    }

    SupervisorConfig config;
    transport::http::HttpClient client;

    std::mutex registry_mutex;
    std::map<std::string, std::shared_ptr<Supervised>> registry; // guarded by registry_mutex

    std::mutex listeners_mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>> listeners;
    std::atomic<std::uint64_t> next_listener{0};
    std::atomic<bool> installing{false};
};

namespace {

class SupervisorTransport final : public transport::SidecarTransport {
public:
    explicit SupervisorTransport(Supervisor supervisor) : supervisor_(std::move(supervisor)) {}

    asio::awaitable<std::expected<transport::RawResponse, transport::TransportError>>
    dispatch(std::string plugin_id, transport::TransportRequest request) override {
        using transport::TransportError;
        auto entry = supervisor_.get(plugin_id);
        std::uint16_t port = 0;
        std::string secret;
        bool running = false;
        if (entry) {
            auto state = entry->state();
            running = !state->instance.child.exit_status().has_value();
            port = state->instance.port;
            secret = state->instance.secret;
        }
        if (!running)
            co_return std::unexpected(TransportError(TransportError::NotRunning{plugin_id}));
        if (request.path.empty() || request.path.front() != '/')
            co_return std::unexpected(
                TransportError(TransportError::InvalidRequest{"path must start with /"}));

        const std::string url = "http://127.0.0.1:" + std::to_string(port) + request.path;
        transport::request::Headers headers;
        headers.reserve(request.headers.size() + 1);
        for (auto& [name, value] : request.headers)
            if (!quarn_json::ascii::iequals(name, "X-Quarn-Session"))
                headers.emplace_back(name, value);
        if (!secret.empty()) headers.emplace_back("X-Quarn-Session", std::move(secret));

        // The client's own bounds: the race against the deadline in `open` cannot stop a read
        // whose bytes are always ready, so the client also checks the time between reads.
        transport::http::ExchangeBounds bounds;
        bounds.max_received = transport::http::ExchangeBounds::max_received_for(request.max_bytes);
        bounds.deadline = timing::Clock::now() +
                          request.timeout.value_or(transport::request::kDefaultExchangeLimit);
        auto sending =
            supervisor_.client().send(request.method, url, headers, request.body, bounds);
        auto sent = co_await std::move(sending);
        if (!sent) {
            using Kind = transport::http::ClientError::Kind;
            auto& e = sent.error();
            if (e.kind == Kind::Build)
                co_return std::unexpected(
                    TransportError(TransportError::InvalidRequest{e.message}));
            if (e.kind == Kind::Connect)
                co_return std::unexpected(TransportError(TransportError::Connect{e.message}));
            if (e.kind == Kind::Timeout)
                co_return std::unexpected(TransportError(TransportError::Timeout{}));
            if (e.kind == Kind::TooLarge)
                co_return std::unexpected(TransportError(TransportError::TooLarge{}));
            co_return std::unexpected(TransportError(TransportError::Fetch{e.message}));
        }
        co_return std::move(*sent);
    }

protected:
    std::shared_ptr<timing::Timing> limits_timing() const override {
        return supervisor_.config().runtime.timing;
    }

private:
    Supervisor supervisor_;
};

// The watch of one instance: waits for its end and, unless the end was asked for, handles the
// crash. Holds the supervisor only weakly, so that dropping the supervisor ends it.
asio::awaitable<void> watch_task(std::weak_ptr<Inner> weak, std::shared_ptr<Supervised> entry,
                                 spawn::SidecarChild child, std::string id, bool cpu_fallback) {
    const spawn::ChildExit exit = co_await child.wait_exit();
    // The process's exit kills every sidecar while this thread still runs; a relaunch then
    // would race the exit handlers and the destruction of everything it uses.
    if (entry->state()->stopping || quarn_process::exiting()) co_return;
    auto inner = weak.lock();
    if (!inner) co_return;
    Supervisor supervisor(inner);
    const SupervisorConfig& config = supervisor.config();
    const log::Log& log = config.runtime.log;

    log.warn(kTarget, "sidecar exited unexpectedly",
             {{"id", text(id)},
              {"code", log::optional_int(exit.code)},
              {"signal", log::optional_text(exit.signal)}});
    supervisor.notify_lifecycle({id, SidecarLifecycleKind::UnexpectedExit, std::nullopt});

    const auto& gpu = config.gpu_fallback;
    if (!gpu || !gpu_fallback::fallback_applies(entry->manifest, gpu->os(), gpu->arch())) {
        co_await supervisor.on_crash(entry, false);
        co_return;
    }
    co_await child.after_stdio(health::kOutputSettleMs);
    auto current = supervisor.get(id);
    if (entry->state()->stopping) co_return;
    if (current != entry) co_return;
    const gpu_fallback::EngineExit judged{exit.code, exit.signal, child.stderr_tail()};
    const bool fell_back = gpu->consider(entry->manifest, cpu_fallback, judged);
    if (fell_back) log_fallback(log, id, judged, "running");
    co_await supervisor.on_crash(entry, fell_back);
}

// Runs every operation at once and returns when all have ended.
asio::awaitable<void> join_all(asio::any_io_executor executor,
                               std::vector<asio::awaitable<void>> operations) {
    if (operations.empty()) co_return;
    struct Join {
        std::atomic<std::size_t> remaining;
        quarn_async::OneshotSender<bool> done;
    };
    auto [sender, receiver] = quarn_async::oneshot<bool>();
    auto join = std::make_shared<Join>(operations.size(), std::move(sender));
    for (auto& op : operations) {
        asio::co_spawn(executor, std::move(op), [join](std::exception_ptr) {
            if (join->remaining.fetch_sub(1) == 1) join->done.send(true);
        });
    }
    co_await receiver.receive();
}

} // namespace

// ---- Records ----------------------------------------------------------------------------------

quarn_json::Value SidecarHealth::to_json() const {
    quarn_json::Object o;
    o["running"] = running;
    o["port"] = static_cast<std::uint64_t>(port);
    o["version"] = boost::json::string_view(version);
    o["breakerOpen"] = breaker_open;
    return quarn_json::Value(std::move(o));
}

std::string_view kind_name(SidecarLifecycleKind kind) {
    switch (kind) {
    case SidecarLifecycleKind::UnexpectedExit:
        return "UnexpectedExit";
    case SidecarLifecycleKind::CircuitOpen:
        return "CircuitOpen";
    case SidecarLifecycleKind::Restarted:
        return "Restarted";
    }
    return "UnexpectedExit";
}

std::string SupervisorError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, NotRunning>)
                return "no running sidecar for " + v.id;
            else if constexpr (std::is_same_v<V, Launch>)
                return v.error.display();
            else if constexpr (std::is_same_v<V, Http>)
                return v.text;
            else
                return "sidecars are stopped while an update installs";
        },
        value_);
}

// ---- Free operations --------------------------------------------------------------------------

asio::awaitable<void> kill(spawn::SidecarChild child, std::uint64_t grace_ms,
                           timing::Timing& timing) {
    if (child.exit_status()) co_return;
    child.kill(spawn::KillSignal::Graceful);
    auto ended = child.wait_exit();
    auto grace = timing.sleep(timing::Millis(grace_ms));
    auto first = co_await quarn_sidecar::detail::race(std::move(ended), std::move(grace));
    if (first.index() == 0) co_return;
    child.kill(spawn::KillSignal::Force);
    co_await child.wait_exit();
}

std::string_view tail_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    return text.substr(quarn_json::utf8::boundary_at_or_after(text, text.size() - max_bytes));
}

void log_fallback(const log::Log& log, std::string_view plugin_id,
                  const gpu_fallback::EngineExit& exit, std::string_view phase) {
    log.warn(kTarget, "engine GPU backend failed; relaunching on the CPU",
             {{"id", text(plugin_id)},
              {"phase", text(phase)},
              {"exit", text(gpu_fallback::describe_exit(exit))},
              {"stderr", text(tail_bytes(exit.stderr_tail, 400))}});
}

// ---- Supervisor -------------------------------------------------------------------------------

Supervisor Supervisor::create(SupervisorConfig config) {
    if (config.leftovers_record) leftovers::end_leftovers(*config.leftovers_record);
    return Supervisor(std::make_shared<Inner>(std::move(config)));
}

const SupervisorConfig& Supervisor::config() const {
    return inner_->config;
}

const transport::http::HttpClient& Supervisor::client() const {
    return inner_->client;
}

std::shared_ptr<transport::SidecarTransport> Supervisor::transport() const {
    return std::make_shared<SupervisorTransport>(*this);
}

asio::awaitable<std::expected<instance::Instance, instance::LaunchError>>
Supervisor::launch(quarn_sdk::sidecar::SidecarManifest manifest, bool cpu_fallback) const {
    auto inner = inner_;
    auto launching = instance::launch(manifest, inner->config.spawn_env, inner->config.platform,
                                      inner->client, cpu_fallback, inner->config.runtime);
    co_return co_await std::move(launching);
}

asio::awaitable<std::expected<instance::Instance, instance::LaunchError>>
Supervisor::launch_with_fallback(quarn_sdk::sidecar::SidecarManifest manifest) const {
    const auto& gpu = inner_->config.gpu_fallback;
    const bool cpu = gpu && gpu->launches_on_cpu(manifest);
    auto first = co_await launch(manifest, cpu);
    if (!first && gpu) {
        if (const auto* exited = first.error().get<instance::LaunchError::Exited>()) {
            const auto judged = engine_exit(exited->exit);
            if (gpu->consider(manifest, cpu, judged)) {
                log_fallback(inner_->config.runtime.log, manifest.id, judged, "startup");
                co_return co_await launch(manifest, true);
            }
        }
    }
    co_return first;
}

std::expected<void, SupervisorError>
Supervisor::adopt(const quarn_sdk::sidecar::SidecarManifest& manifest,
                  instance::Instance instance) const {
    std::shared_ptr<Supervised> fresh;
    std::shared_ptr<Supervised> replaced;
    {
        std::lock_guard lock(inner_->registry_mutex);
        if (inner_->installing.load()) {
            instance.child.kill(spawn::KillSignal::Force);
            return std::unexpected(SupervisorError(SupervisorError::Installing{}));
        }
        fresh = std::make_shared<Supervised>(manifest, std::move(instance));
        auto& slot = inner_->registry[manifest.id];
        replaced = std::exchange(slot, fresh);
    }
    if (replaced) {
        // The instance being replaced is stopped, so that no sidecar runs unsupervised.
        std::optional<spawn::SidecarChild> child;
        {
            auto state = replaced->state();
            state->stopping = true;
            child = state->instance.child;
        }
        auto stopping = kill(*child, kStopGraceMs, *inner_->config.runtime.timing);
        asio::co_spawn(
            inner_->config.runtime.executor,
            [timing = inner_->config.runtime.timing, op = std::move(stopping)]() mutable
            -> asio::awaitable<void> { co_await std::move(op); },
            asio::detached);
    }
    watch(fresh);
    return {};
}

std::shared_ptr<Supervised> Supervisor::get(std::string_view plugin_id) const {
    std::lock_guard lock(inner_->registry_mutex);
    auto it = inner_->registry.find(std::string(plugin_id));
    return it == inner_->registry.end() ? nullptr : it->second;
}

Registry Supervisor::running() const {
    return Registry{std::unique_lock(inner_->registry_mutex), &inner_->registry};
}

asio::awaitable<std::expected<void, SupervisorError>>
Supervisor::start(quarn_sdk::sidecar::SidecarManifest manifest) const {
    if (!manifest.executable) co_return std::expected<void, SupervisorError>{};
    if (auto entry = get(manifest.id)) {
        // A registered sidecar is left alone while it runs or its breaker is open; an entry
        // whose restart failed is not running and is launched afresh.
        auto state = entry->state();
        if (state->breaker_open || !state->instance.child.exit_status())
            co_return std::expected<void, SupervisorError>{};
    }
    if (auto refused = refuse_while_installing(); !refused)
        co_return std::unexpected(std::move(refused.error()));
    auto launched = co_await launch_with_fallback(manifest);
    if (!launched)
        co_return std::unexpected(
            SupervisorError(SupervisorError::Launch{std::move(launched.error())}));
    const std::uint16_t port = launched->port;
    const bool cpu = launched->cpu_fallback;
    if (auto adopted = adopt(manifest, std::move(*launched)); !adopted)
        co_return std::unexpected(std::move(adopted.error()));
    inner_->config.runtime.log.info(kTarget, "sidecar started",
                                    {{"id", text(manifest.id)},
                                     {"version", text(manifest.version)},
                                     {"port", quarn_json::Value(static_cast<std::uint64_t>(port))},
                                     {"compute", text(compute_text(cpu))}});
    co_return std::expected<void, SupervisorError>{};
}

asio::awaitable<void> Supervisor::stop(std::string plugin_id) const {
    auto entry = get(plugin_id);
    if (!entry) co_return;
    std::optional<spawn::SidecarChild> child;
    {
        auto state = entry->state();
        state->stopping = true;
        child = state->instance.child;
    }
    auto timing = inner_->config.runtime.timing;
    co_await kill(*child, kStopGraceMs, *timing);
    {
        std::lock_guard lock(inner_->registry_mutex);
        auto it = inner_->registry.find(plugin_id);
        if (it != inner_->registry.end() && it->second == entry) inner_->registry.erase(it);
    }
    inner_->config.runtime.log.info(kTarget, "sidecar stopped", {{"id", text(plugin_id)}});
}

asio::awaitable<void> Supervisor::stop_all() const {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(inner_->registry_mutex);
        for (const auto& [id, entry] : inner_->registry)
            ids.push_back(id);
    }
    std::vector<asio::awaitable<void>> stops;
    for (auto& id : ids) {
        auto one = [](Supervisor supervisor, std::string id) -> asio::awaitable<void> {
            co_await supervisor.stop(std::move(id));
        };
        stops.push_back(one(*this, std::move(id)));
    }
    co_await join_all(inner_->config.runtime.executor, std::move(stops));
}

asio::awaitable<std::expected<void, SupervisorError>>
Supervisor::hot_swap(quarn_sdk::sidecar::SidecarManifest manifest) const {
    auto old = get(manifest.id);
    if (!old) co_return co_await start(std::move(manifest));
    if (auto refused = refuse_while_installing(); !refused)
        co_return std::unexpected(std::move(refused.error()));
    auto launched = co_await launch_with_fallback(manifest);
    if (!launched)
        co_return std::unexpected(
            SupervisorError(SupervisorError::Launch{std::move(launched.error())}));
    std::optional<spawn::SidecarChild> child;
    {
        auto state = old->state();
        state->stopping = true;
        child = state->instance.child;
    }
    co_await kill(*child, kStopGraceMs, *inner_->config.runtime.timing);
    const std::uint16_t port = launched->port;
    if (auto adopted = adopt(manifest, std::move(*launched)); !adopted)
        co_return std::unexpected(std::move(adopted.error()));
    inner_->config.runtime.log.info(
        kTarget, "sidecar hot-swapped",
        {{"id", text(manifest.id)},
         {"version", text(manifest.version)},
         {"port", quarn_json::Value(static_cast<std::uint64_t>(port))}});
    co_return std::expected<void, SupervisorError>{};
}

std::map<std::string, SidecarHealth> Supervisor::health_all() const {
    std::map<std::string, SidecarHealth> out;
    std::lock_guard lock(inner_->registry_mutex);
    for (const auto& [id, entry] : inner_->registry) {
        auto state = entry->state();
        out.emplace(
            id,
            SidecarHealth{!state->breaker_open && !state->instance.child.exit_status().has_value(),
                          state->instance.port, entry->manifest.version, state->breaker_open});
    }
    return out;
}

ListenerHandle Supervisor::on_lifecycle(Listener listener) const {
    const std::uint64_t number = inner_->next_listener.fetch_add(1);
    auto shared = std::make_shared<const Listener>(std::move(listener));
    {
        std::lock_guard lock(inner_->listeners_mutex);
        inner_->listeners.emplace_back(number, std::move(shared));
    }
    return ListenerHandle{number, inner_};
}

void Supervisor::notify_lifecycle(const SidecarLifecycleEvent& event) const {
    std::vector<std::shared_ptr<const Listener>> copies;
    {
        std::lock_guard lock(inner_->listeners_mutex);
        for (const auto& [number, listener] : inner_->listeners)
            copies.push_back(listener);
    }
    for (const auto& listener : copies) {
        try {
            (*listener)(event);
        } catch (...) {
            inner_->config.runtime.log.error(
                kTarget, "sidecar lifecycle listener failed",
                {{"id", text(event.id)}, {"kind", text(kind_name(event.kind))}});
        }
    }
}

void Supervisor::note_take_done(std::string_view plugin_id) const {
    auto entry = get(plugin_id);
    if (!entry) return;
    const bool cpu = entry->state()->instance.cpu_fallback;
    if (!cpu && inner_->config.gpu_fallback)
        inner_->config.gpu_fallback->record_gpu_success(entry->manifest);
}

std::expected<void, SupervisorError> Supervisor::refuse_while_installing() const {
    if (inner_->installing.load())
        return std::unexpected(SupervisorError(SupervisorError::Installing{}));
    return {};
}

void Supervisor::set_installing(bool installing) const {
    inner_->installing.store(installing);
}

void Supervisor::watch(std::shared_ptr<Supervised> entry) const {
    std::optional<spawn::SidecarChild> child;
    std::string id;
    bool cpu = false;
    {
        auto state = entry->state();
        child = state->instance.child;
        id = state->instance.id;
        cpu = state->instance.cpu_fallback;
    }
    asio::co_spawn(inner_->config.runtime.executor,
                   watch_task(inner_, std::move(entry), std::move(*child), std::move(id), cpu),
                   asio::detached);
}

asio::awaitable<void> Supervisor::on_crash(std::shared_ptr<Supervised> entry,
                                           bool fell_back) const {
    const std::string id = entry->manifest.id;
    const log::Log& log = inner_->config.runtime.log;
    bool breaker_open = false;
    bool was_cpu = false;
    {
        auto state = entry->state();
        const timing::Instant now = inner_->config.runtime.timing->now();
        std::erase_if(state->crashes, [&](timing::Instant t) { return now - t >= kCrashWindow; });
        state->crashes.push_back(now);
        if (state->crashes.size() > kBreakerThreshold) state->breaker_open = true;
        breaker_open = state->breaker_open;
        was_cpu = state->instance.cpu_fallback;
    }
    if (breaker_open) {
        notify_lifecycle({id, SidecarLifecycleKind::CircuitOpen, std::nullopt});
        log.error(kTarget, "sidecar circuit breaker open \u2014 not restarting",
                  {{"id", text(id)}});
        co_return;
    }
    // An entry that was stopped, replaced or removed meanwhile is not relaunched, nor is
    // anything once the process has begun to exit.
    if (get(id) != entry || entry->state()->stopping || quarn_process::exiting()) co_return;

    auto relaunched = co_await launch_with_fallback(entry->manifest);
    if (!relaunched) {
        log.error(kTarget, "sidecar restart failed",
                  {{"id", text(id)}, {"error", text(relaunched.error().display())}});
        co_return;
    }
    const std::uint16_t port = relaunched->port;
    const bool now_cpu = relaunched->cpu_fallback;
    const bool current = get(id) == entry;
    {
        auto state = entry->state();
        if (state->stopping || !current) {
            relaunched->child.kill(spawn::KillSignal::Force);
            co_return;
        }
        state->instance = std::move(*relaunched);
    }
    watch(entry);
    log.info(kTarget, "sidecar restarted",
             {{"id", text(id)},
              {"port", quarn_json::Value(static_cast<std::uint64_t>(port))},
              {"compute", text(compute_text(now_cpu))}});
    std::optional<bool> moved;
    if (fell_back || (now_cpu && !was_cpu)) moved = true;
    notify_lifecycle({id, SidecarLifecycleKind::Restarted, moved});
}

} // namespace quarn_sidecar::supervisor
