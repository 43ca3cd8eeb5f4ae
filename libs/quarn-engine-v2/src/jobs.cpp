#include "jobs_internal.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quarn_engine_v2::jobs {

namespace asio = boost::asio;
using quarn_contract::engine::JobError;
using quarn_contract::engine::JobResult;
using quarn_json::Object;
using quarn_json::Value;
using quarn_sidecar::transport::TransportRequest;

std::uint64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

V2ClientOptions V2ClientOptions::standard() {
    V2ClientOptions o;
    o.new_job_id = [] { return quarn_storage::ids::uuid_v4(); };
    o.now_ms = [] { return wall_clock_ms(); };
    return o;
}

// ---- Gate ---------------------------------------------------------------------------------------

bool EngineGate::admit(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    if (live_) return false;
    live_ = std::string(job_id);
    return true;
}

void EngineGate::release(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    if (live_ && *live_ == job_id) live_.reset();
}

bool EngineGate::has_live() const {
    std::lock_guard lock(mutex_);
    return live_.has_value();
}

namespace {

// Ends the timer's sleep now, whether its wait has begun or not; on the timer's strand, the only
// place the timer is touched. A timer already gone went with its ended task: nothing to wake.
void wake(const std::weak_ptr<asio::steady_timer>& armed) {
    auto timer = armed.lock();
    if (!timer) return;
    asio::post(timer->get_executor(),
               [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
}

} // namespace

void EngineGate::disarm() {
    std::optional<Armed> taken;
    {
        std::lock_guard lock(mutex_);
        taken = std::exchange(armed_, std::nullopt);
    }
    if (taken) wake(taken->timer);
}

std::optional<std::uint64_t> EngineGate::armed() const {
    std::lock_guard lock(mutex_);
    if (!armed_) return std::nullopt;
    return armed_->token;
}

void EngineGate::arm(asio::any_io_executor executor, std::chrono::nanoseconds delay,
                     std::function<asio::awaitable<void>()> stop) {
    auto strand = asio::make_strand(executor);
    auto timer = std::make_shared<asio::steady_timer>(strand, delay);
    std::optional<Armed> replaced;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(armed_, std::nullopt);
        token = ++tokens_;
        armed_ = Armed{token, timer};
    }
    if (replaced) wake(replaced->timer);
    auto self = shared_from_this();
    auto task = [](std::shared_ptr<EngineGate> gate, std::shared_ptr<asio::steady_timer> timer,
                   std::uint64_t token,
                   std::function<asio::awaitable<void>()> stop) -> asio::awaitable<void> {
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(gate->mutex_);
            const bool current = gate->armed_ && gate->armed_->token == token;
            if (current) gate->armed_.reset();
            if (ec || !current) co_return; // disarmed or replaced
        }
        // Past the sleep nothing aborts this task: a started stop always runs to its end.
        auto guard = co_await gate->run_lock_.lock();
        if (gate->has_live()) co_return;
        auto op = stop();
        co_await std::move(op);
    };
    asio::co_spawn(strand, task(std::move(self), std::move(timer), token, std::move(stop)),
                   asio::detached);
}

std::shared_ptr<EngineGate> EngineGates::get(std::string_view plugin_id) {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(plugin_id);
    if (it == gates_.end())
        it = gates_.emplace(std::string(plugin_id), std::make_shared<EngineGate>()).first;
    return it->second;
}

// ---- Helpers ------------------------------------------------------------------------------------

std::optional<EngineV2Error> check_stopped(LiveJob& live, std::string_view what) {
    std::lock_guard lock(live.mutex);
    if (live.failure) return live.failure;
    if (live.stopped) return EngineV2Error("job_cancelled", std::string(what) + " stopped");
    return std::nullopt;
}

fs::path lexical_resolve(const fs::path& base, const fs::path& relative) {
    fs::path out = base;
    for (const auto& part : relative) {
        if (relative.has_root_name() && part == relative.root_name()) {
            out = part;
        } else if (part == "/") {
            out = "/";
        } else if (part == ".") {
        } else if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
        } else if (!part.empty()) {
            out /= part;
        }
    }
    return out;
}

EngineV2Error io_error(const std::error_code& error) {
    return EngineV2Error("engine_error", error.message());
}

StagingSweep sweep_stale_staging(const fs::path& root, const std::vector<std::string>& keep) {
    StagingSweep sweep;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return sweep;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            sweep.failed.emplace_back(root, ec);
            break;
        }
        const fs::path path = it->path();
        const std::string name = quarn_storage::utf8::lossy(path.filename().native());
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        if (name.size() >= 20 && name.starts_with("engine-actions-probe")) continue;
        std::error_code meta;
        const auto status = fs::symlink_status(path, meta);
        if (meta) {
            sweep.failed.emplace_back(path, meta);
            continue;
        }
        std::error_code removed;
        if (status.type() == fs::file_type::directory) {
            if (auto gone = quarn_storage::tree::remove_tree(path); !gone) removed = gone.error();
        } else if (!fs::remove(path, removed) || removed) {
            removed.clear();
            fs::remove(path, removed);
        }
        if (removed)
            sweep.failed.emplace_back(path, removed);
        else
            sweep.removed.push_back(path);
    }
    std::sort(sweep.removed.begin(), sweep.removed.end());
    return sweep;
}

namespace {

std::string compact(const Value& value) {
    return quarn_json::to_string(value);
}

} // namespace

std::string poll_path(std::string_view engine_job_id) {
    return "/v2/jobs/" + quarn_contract::jsstr::encode_uri_component(engine_job_id);
}

// ---- Inner --------------------------------------------------------------------------------------

std::shared_ptr<LiveJob> Inner::live_job(std::string_view job_id) const {
    std::lock_guard lock(mutex);
    for (const auto& [id, live] : state.live)
        if (id == job_id) return live;
    return nullptr;
}

void Inner::set(std::string_view job_id, JobStatus status, std::optional<double> progress,
                std::optional<JobResult> result) {
    std::lock_guard lock(mutex);
    double p = 0;
    auto it = state.jobs.find(job_id);
    if (status == JobStatus::Done)
        p = 1;
    else if (progress)
        p = *progress;
    else if (it != state.jobs.end())
        p = it->second.progress;
    JobState s;
    s.status = status;
    s.progress = JobState::progress_from(p);
    s.result = std::move(result);
    state.jobs.insert_or_assign(std::string(job_id), std::move(s));
}

void Inner::record_failure(std::string_view job_id, LiveJob& live, EngineV2Error error) {
    EngineV2Error chosen = std::move(error);
    {
        std::lock_guard lock(live.mutex);
        if (live.failure)
            chosen = *live.failure;
        else if (live.stopped)
            chosen = EngineV2Error("job_cancelled", "generation stopped");
    }
    std::lock_guard lock(mutex);
    auto it = state.jobs.find(job_id);
    JobState s;
    s.status = JobStatus::Error;
    s.progress = it != state.jobs.end() ? it->second.progress : JobState::progress_from(0);
    s.error = JobError{chosen.code, chosen.message, {}};
    state.jobs.insert_or_assign(std::string(job_id), std::move(s));
}

asio::awaitable<std::expected<Value, EngineV2Error>>
Inner::post(std::string plugin_id, std::string path, Value body, std::chrono::milliseconds limit) {
    auto transport = deps->sidecar_transport();
    auto request = TransportRequest::post(path)
                       .json_text(compact(body))
                       .with_timeout(limit)
                       .with_max_bytes(kMaxAnswerBytes);
    auto op = transport->request(std::move(plugin_id), std::move(request));
    auto answer = co_await std::move(op);
    if (!answer) co_return std::unexpected(EngineV2Error("engine_error", answer.error().display()));
    if (!answer->ok())
        co_return std::unexpected(EngineV2Error("post_failed", path + " answered HTTP " +
                                                                   std::to_string(answer->status)));
    auto value = quarn_json::parse(answer->body);
    if (!value) co_return std::unexpected(EngineV2Error("engine_error", value.error().display()));
    co_return std::move(*value);
}

asio::awaitable<std::expected<Value, EngineV2Error>>
Inner::post_cancel(std::string plugin_id, std::string engine_job_id,
                   std::optional<std::uint64_t> deadline_ms) {
    std::uint64_t limit = options.cancel_cap_ms;
    if (deadline_ms) {
        const auto now = options.now_ms();
        limit = std::min<std::uint64_t>(limit, *deadline_ms > now ? *deadline_ms - now : 1);
    }
    auto op = post(std::move(plugin_id), poll_path(engine_job_id) + "/cancel", Value(Object()),
                   std::chrono::milliseconds(std::max<std::uint64_t>(limit, 1)));
    co_return co_await std::move(op);
}

asio::awaitable<void> Inner::task(std::string job_id, GenerateRequest request,
                                  std::optional<derive::DeriveJob> derive) {
    auto self = shared_from_this();
    auto live = live_job(job_id);
    if (!live) live = std::make_shared<LiveJob>();
    const fs::path staging = deps->staging_root() / job_id;
    auto op = run(job_id, live, std::move(request), staging, std::move(derive));
    auto outcome = co_await std::move(op);
    if (!outcome) record_failure(job_id, *live, std::move(outcome.error()));

    auto remove = [staging] {
        (void)quarn_storage::tree::remove_tree(staging);
        return 0;
    };
    try {
        (void)co_await quarn_async::run_blocking(remove);
    } catch (...) {
        // a failed removal is left to the next start-up sweep
    }

    std::shared_ptr<quarn_async::Watch<Settlement>> watch;
    std::vector<std::shared_ptr<quarn_async::Watch<Settlement>>> dropped;
    std::optional<JobState> final_state;
    bool idle = false;
    {
        std::lock_guard lock(mutex);
        std::erase_if(state.live, [&](const auto& entry) { return entry.first == job_id; });
        // The engine is free before anyone hears of the settlement, so a waiter may start the
        // next take at once.
        deps->gate()->release(job_id);
        if (auto it = state.jobs.find(job_id); it != state.jobs.end()) final_state = it->second;
        if (auto it = state.watchers.find(job_id); it != state.watchers.end()) watch = it->second;
        state.finished.push_back(job_id);
        while (state.finished.size() > kFinishedKept) {
            const std::string oldest = std::move(state.finished.front());
            state.finished.pop_front();
            state.jobs.erase(oldest);
            if (auto it = state.watchers.find(oldest); it != state.watchers.end()) {
                dropped.push_back(std::move(it->second));
                state.watchers.erase(it);
            }
        }
        idle = state.live.empty();
    }
    // Waiters run when woken: never while the state lock is held.
    if (watch) watch->set(Settlement(std::move(final_state)));
    dropped.clear();
    if (idle) {
        std::optional<std::string> plugin_id;
        {
            std::lock_guard lock(live->mutex);
            plugin_id = live->plugin_id;
        }
        if (plugin_id) deps->on_idle(*plugin_id);
    }
}

// ---- Client -------------------------------------------------------------------------------------

bool WeakEngineV2Client::has_live_jobs() const {
    auto inner = inner_.lock();
    if (!inner) return false;
    std::lock_guard lock(inner->mutex);
    return !inner->state.live.empty();
}

EngineV2Client::EngineV2Client(std::shared_ptr<V2JobDeps> deps, V2ClientOptions options,
                               asio::any_io_executor runtime)
    : inner_(std::make_shared<Inner>()) {
    inner_->runtime = std::move(runtime);
    inner_->deps = std::move(deps);
    inner_->options = std::move(options);
}

std::expected<std::string, EngineV2Error>
EngineV2Client::spawn(GenerateRequest request, std::optional<derive::DeriveJob> derive) const {
    const EngineV2Error busy("engine_busy", "the engine already has an active job");
    std::string job_id;
    std::shared_ptr<quarn_async::Watch<Settlement>> replaced;
    {
        std::lock_guard lock(inner_->mutex);
        if (!inner_->state.live.empty()) return std::unexpected(busy);
        job_id = inner_->options.new_job_id();
        if (!inner_->deps->gate()->admit(job_id)) return std::unexpected(busy);
        JobState queued;
        queued.status = JobStatus::Queued;
        queued.progress = JobState::progress_from(0);
        inner_->state.jobs.insert_or_assign(job_id, std::move(queued));
        auto& slot = inner_->state.watchers[job_id];
        replaced = std::exchange(slot, std::make_shared<quarn_async::Watch<Settlement>>());
        inner_->state.live.emplace_back(job_id, std::make_shared<LiveJob>());
    }
    replaced.reset();
    asio::co_spawn(inner_->runtime, inner_->task(job_id, std::move(request), std::move(derive)),
                   asio::detached);
    return job_id;
}

std::optional<JobState> EngineV2Client::job_state(std::string_view job_id) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->state.jobs.find(job_id);
    if (it == inner_->state.jobs.end()) return std::nullopt;
    return it->second;
}

asio::awaitable<std::optional<JobState>> EngineV2Client::settled(std::string job_id) const {
    std::optional<quarn_async::WatchReceiver<Settlement>> receiver;
    {
        std::lock_guard lock(inner_->mutex);
        if (auto it = inner_->state.watchers.find(job_id); it != inner_->state.watchers.end())
            receiver = it->second->subscribe();
    }
    if (!receiver) co_return job_state(job_id);
    if (auto now = receiver->get()) co_return std::move(*now);
    auto wait = receiver->wait_for([](const Settlement& s) { return s.has_value(); });
    auto settled = co_await std::move(wait);
    if (!settled) co_return job_state(job_id);
    co_return std::move(**settled);
}

asio::awaitable<void> EngineV2Client::cancel(std::string job_id) const {
    auto live = inner_->live_job(job_id);
    if (!live) co_return;
    std::optional<std::string> plugin_id, engine_job_id;
    {
        std::lock_guard lock(live->mutex);
        live->stopped = true;
        plugin_id = live->plugin_id;
        engine_job_id = live->engine_job_id;
    }
    if (plugin_id && engine_job_id) {
        auto op = inner_->post_cancel(*plugin_id, *engine_job_id);
        (void)co_await std::move(op);
    }
}

asio::awaitable<std::optional<std::string>>
EngineV2Client::abort_active(std::string code, std::string message) const {
    std::string job_id;
    std::shared_ptr<LiveJob> live;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->state.live.empty()) co_return std::nullopt;
        job_id = inner_->state.live.front().first;
        live = inner_->state.live.front().second;
    }
    std::optional<std::string> plugin_id, engine_job_id;
    {
        std::lock_guard lock(live->mutex);
        live->failure = EngineV2Error(code, message);
        plugin_id = live->plugin_id;
        engine_job_id = live->engine_job_id;
    }
    if (plugin_id && engine_job_id) {
        auto op = inner_->post_cancel(*plugin_id, *engine_job_id);
        (void)co_await std::move(op);
    }
    co_return job_id;
}

} // namespace quarn_engine_v2::jobs
