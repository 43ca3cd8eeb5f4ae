#include "quarn_stems/host.hpp"

#include "quarn_storage/hash.hpp"
#include "quarn_storage/ids.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quarn_stems::host {

namespace asio = boost::asio;
using quarn_contract::stems::StemJobStatus;
using quarn_contract::stems::StemJobView;

// ---- Neighbours ------------------------------------------------------------------------------

asio::awaitable<StemResult<std::string>> Sha256SourceHasher::hash(std::string path) {
    auto hashing = quarn_storage::hash::sha256_file(std::move(path));
    auto digest = co_await std::move(hashing);
    if (!digest) {
        if (const auto* failed = digest.error().io())
            co_return std::unexpected(StemError::io(failed->error));
        co_return std::unexpected(StemError::msg(digest.error().display()));
    }
    co_return std::move(digest->digest);
}

namespace {

asio::awaitable<StemResult<void>> source_matches(std::shared_ptr<SourceHasher> hasher,
                                                 std::string path, std::string sha256) {
    auto hashing = hasher->hash(std::move(path));
    auto hash = co_await std::move(hashing);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    if (*hash != sha256)
        co_return std::unexpected(StemError::msg(std::string(kAudioChangedDuring)));
    co_return StemResult<void>{};
}

} // namespace

promote::SourceCheck unchanged_source(std::shared_ptr<SourceHasher> hasher, std::string path,
                                      std::string sha256) {
    // The coroutine takes copies: the function may be gone before its hash is.
    return [hasher = std::move(hasher), path = std::move(path), sha256 = std::move(sha256)] {
        return source_matches(hasher, path, sha256);
    };
}

std::int64_t SystemClock::now() const {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = duration_cast<seconds>(since);
    return secs.count() * 1000 + duration_cast<nanoseconds>(since - secs).count() / 1'000'000;
}

asio::awaitable<void> SystemClock::sleep(std::int64_t millis) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(millis / 1000) +
                        std::chrono::nanoseconds((millis % 1000) * 1'000'000));
    co_await timer.async_wait(asio::use_awaitable);
}

std::string random_job_id() {
    std::string id;
    for (const char c : quarn_storage::ids::uuid_v4())
        if (c != '-') id.push_back(c);
    return id;
}

// ---- Lease -----------------------------------------------------------------------------------

PluginMutationLease& PluginMutationLease::operator=(PluginMutationLease&& other) noexcept {
    if (this != &other) {
        clear();
        plugin_id_ = std::move(other.plugin_id_);
        host_ = std::move(other.host_);
    }
    return *this;
}

void PluginMutationLease::clear() {
    auto host = std::move(host_);
    host_.reset();
    if (host) host->unmark_mutating(plugin_id_);
}

// ---- Host ------------------------------------------------------------------------------------

std::shared_ptr<StemHost> StemHost::create(StemHostDeps deps) {
    return std::make_shared<StemHost>(std::move(deps));
}

StemHost::StemHost(StemHostDeps deps) : deps_(std::move(deps)) {}

StemJobView StemHost::public_view(const StemJob& job) {
    return job.view();
}

void StemHost::set_live(State& state, const StemJob& job) {
    if (auto it = state.live.find(job.track_id); it != state.live.end()) {
        it->second.second = job;
        return;
    }
    state.live.emplace(job.track_id, std::make_pair(state.next_seq++, job));
}

std::optional<StemJob> StemHost::live(std::string_view track_id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.live.find(track_id);
    if (it == state_.live.end()) return std::nullopt;
    return it->second.second;
}

std::optional<StemJob> StemHost::current(std::string_view track_id) const {
    if (auto job = live(track_id)) return job;
    return deps_.store->job(track_id);
}

std::optional<StemJobView> StemHost::job(std::string_view track_id) const {
    auto found = current(track_id);
    if (!found) return std::nullopt;
    return public_view(*found);
}

quarn_contract::stems::StemSettings StemHost::settings() const {
    return deps_.store->settings();
}

bool StemHost::is_cancelled(std::string_view job_id) const {
    std::lock_guard lock(mutex_);
    return state_.cancelled.contains(job_id);
}

bool StemHost::is_mutating(std::string_view plugin_id) const {
    std::lock_guard lock(mutex_);
    return state_.mutating.contains(plugin_id);
}

void StemHost::mark_mutating(std::string_view plugin_id) {
    std::lock_guard lock(mutex_);
    state_.mutating.emplace(plugin_id);
}

void StemHost::unmark_mutating(std::string_view plugin_id) {
    std::lock_guard lock(mutex_);
    if (auto it = state_.mutating.find(plugin_id); it != state_.mutating.end())
        state_.mutating.erase(it);
}

bool StemHost::job_running_on(std::string_view plugin_id) const {
    std::lock_guard lock(mutex_);
    return state_.active && state_.active->provider_id == plugin_id;
}

asio::awaitable<StemResult<void>> StemHost::save(StemJob& job, bool persist, Edit edit) {
    StemJob copy = job;
    if (edit) edit(copy);
    copy.updated_at = deps_.clock->now();
    StemResult<void> stored;
    if (persist) {
        auto saving = deps_.store->save_job(copy);
        stored = co_await std::move(saving);
        if (!stored) {
            if (deps_.store_failed) deps_.store_failed(copy, stored.error());
            // The move never reached the disk, so it is not shown: the job ends here, in memory
            // only, saying why, and the store keeps the job as it last wrote it.
            copy = job;
            copy.status = StemJobStatus::Error;
            copy.error = stored.error().display();
            copy.updated_at = deps_.clock->now();
        }
    }
    {
        std::lock_guard lock(mutex_);
        set_live(state_, copy);
    }
    if (deps_.on_change) deps_.on_change(copy);
    job = std::move(copy);
    co_return stored;
}

asio::awaitable<void> StemHost::mark_cancelled(StemJob& job) {
    auto saving = save(job, true, [](StemJob& j) { j.status = StemJobStatus::Cancelled; });
    (void)co_await std::move(saving);
}

asio::awaitable<void> StemHost::fail(StemJob& job, std::string message,
                                     std::optional<std::filesystem::path> track_folder) {
    if (track_folder) {
        auto discarding = promote::discard_staging(*track_folder, job.id);
        (void)co_await std::move(discarding);
    }
    auto saving = save(job, true, [&message](StemJob& j) {
        j.status = StemJobStatus::Error;
        j.error = message;
    });
    (void)co_await std::move(saving);
    if (deps_.failed) deps_.failed(job);
}

asio::awaitable<void> StemHost::initialize() {
    auto loading = deps_.store->load();
    co_await std::move(loading);
    for (auto job : deps_.store->jobs()) {
        if (!job.pending()) continue;
        auto looking = deps_.tracks->input(job.track_id);
        auto input = co_await std::move(looking);
        if (input && *input) {
            if (auto staging = promote::staging_path((*input)->folder, job.id)) {
                auto removing = promote::remove_all(*staging);
                (void)co_await std::move(removing);
            }
        }
        auto saving = save(job, true, [](StemJob& j) {
            j.status = StemJobStatus::Error;
            j.error = std::string(kInterrupted);
        });
        (void)co_await std::move(saving);
    }
}

asio::awaitable<StemResult<StemJobView>> StemHost::split(std::string track_id,
                                                         std::optional<std::string> provider_id) {
    if (auto existing = current(track_id); existing && existing->pending())
        co_return public_view(*existing);
    const auto settings = deps_.store->settings();
    std::optional<promote::PromoteProvider> provider;
    if (provider_id && !provider_id->empty())
        provider = deps_.providers->provider(*provider_id);
    else
        provider = deps_.providers->default_provider(
            settings.default_provider ? std::optional<std::string_view>(*settings.default_provider)
                                      : std::nullopt);
    if (!provider) co_return std::unexpected(StemError::msg(std::string(kNoSeparator)));
    if (is_mutating(provider->id))
        co_return std::unexpected(StemError::msg(std::string(kSeparatorUpdating)));
    auto looking = deps_.tracks->input(track_id);
    auto input = co_await std::move(looking);
    if (!input) co_return std::unexpected(std::move(input.error()));
    if (!*input) co_return std::unexpected(StemError::msg(std::string(kAudioUnavailable)));
    const std::string id = deps_.ids();
    auto hashing = deps_.hasher->hash((*input)->path);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return std::unexpected(std::move(hash.error()));

    StemJob job;
    job.id = id;
    job.track_id = track_id;
    job.provider_id = provider->id;
    job.provider_name = provider->name;
    job.provider_version = provider->version;
    job.backend = settings.backend;
    job.source_sha256 = std::move(*hash);
    job.status = StemJobStatus::Queued;
    job.stage = "queued";
    job.progress = 0.0;
    job.created_at = deps_.clock->now();
    job.updated_at = deps_.clock->now();
    auto saving = save(job, true, {});
    auto saved = co_await std::move(saving);
    // A job that is not on disk is not reported as queued: save ended it, in memory only.
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    pump();
    co_return public_view(job);
}

asio::awaitable<StemResult<void>> StemHost::cancel(std::string track_id) {
    auto job = current(track_id);
    if (!job || !job->pending()) co_return StemResult<void>{};
    bool active = false;
    {
        std::lock_guard lock(mutex_);
        state_.cancelled.insert(job->id);
        active = state_.active && state_.active->job_id == job->id;
    }
    if (!active) {
        co_await mark_cancelled(*job);
        co_return StemResult<void>{};
    }
    const std::string id = job->id;
    auto waiting = wait_until_clear([this, &id] {
        std::lock_guard lock(mutex_);
        return state_.active && state_.active->job_id == id;
    });
    if (const auto cleared = co_await std::move(waiting); !cleared)
        co_return std::unexpected(StemError::msg(std::string(kStopTimedOut)));
    co_return StemResult<void>{};
}

asio::awaitable<bool> StemHost::wait_until_clear(std::function<bool()> busy) {
    const std::int64_t deadline = deps_.clock->now() + kLetGoLimitMillis;
    while (busy()) {
        if (deps_.clock->now() >= deadline) co_return false;
        auto sleeping = deps_.clock->sleep(kActiveCheckMillis);
        co_await std::move(sleeping);
    }
    co_return true;
}

asio::awaitable<StemResult<void>> StemHost::remove_track(std::string track_id) {
    auto cancelling = cancel(track_id);
    if (auto stopped = co_await std::move(cancelling); !stopped) co_return stopped;
    // The track's jobs leave the live table only once they left the disk: a removal that was
    // not written leaves the track's job shown as the store still holds it.
    auto removing = deps_.store->remove_track(track_id);
    if (auto removed = co_await std::move(removing); !removed) co_return removed;
    {
        std::lock_guard lock(mutex_);
        if (auto it = state_.live.find(track_id); it != state_.live.end()) state_.live.erase(it);
    }
    co_return StemResult<void>{};
}

asio::awaitable<StemResult<PluginMutationLease>>
StemHost::acquire_plugin_mutation(std::string plugin_id) {
    mark_mutating(plugin_id);
    PluginMutationLease lease(plugin_id, shared_from_this());
    auto waiting = wait_until_clear([this, &plugin_id] { return job_running_on(plugin_id); });
    const bool clear = co_await std::move(waiting);
    if (!clear) co_return std::unexpected(StemError::msg(std::string(kStopTimedOut)));
    co_return std::move(lease);
}

void StemHost::pump() {
    {
        std::lock_guard lock(mutex_);
        if (state_.pumping) return;
        state_.pumping = true;
    }
    auto self = shared_from_this();
    asio::co_spawn(
        deps_.executor, [self]() -> asio::awaitable<void> { co_await self->pump_task(); },
        asio::detached);
}

asio::awaitable<void> StemHost::pump_task() {
    for (;;) {
        std::optional<StemJob> next;
        {
            std::lock_guard lock(mutex_);
            const std::pair<std::uint64_t, StemJob>* best = nullptr;
            for (const auto& [track, entry] : state_.live) {
                if (entry.second.status != StemJobStatus::Queued) continue;
                if (!best || entry.second.created_at < best->second.created_at ||
                    (entry.second.created_at == best->second.created_at &&
                     entry.first < best->first))
                    best = &entry;
            }
            if (!best) {
                state_.pumping = false;
                co_return;
            }
            next = best->second;
            state_.active = Active{next->id, next->provider_id};
        }
        StemResult<void> ran;
        try {
            auto running = run(*next);
            ran = co_await std::move(running);
        } catch (const std::exception& e) {
            // Nothing below throws on purpose; a job must not stay "running" if it does.
            ran = std::unexpected(StemError::msg(e.what()));
        }
        if (!ran) {
            if (auto now = live(next->track_id); now && now->id == next->id && now->pending()) {
                auto failing = fail(*now, ran.error().display(), std::nullopt);
                co_await std::move(failing);
            }
        }
        {
            std::lock_guard lock(mutex_);
            state_.active.reset();
        }
    }
}

asio::awaitable<StemResult<bool>> StemHost::wait_for_idle(const StemJob& job) {
    for (;;) {
        auto asking = deps_.gate->may_run();
        auto may = co_await std::move(asking);
        if (!may) co_return std::unexpected(std::move(may.error()));
        if (*may) co_return !is_cancelled(job.id);
        if (is_cancelled(job.id)) co_return false;
        auto sleeping = deps_.clock->sleep(kGateRetryMillis);
        co_await std::move(sleeping);
    }
}

asio::awaitable<StemResult<StemHost::HoldSlot>> StemHost::acquire_gpu(const StemJob& job) {
    for (;;) {
        auto waiting = wait_for_idle(job);
        auto idle = co_await std::move(waiting);
        if (!idle) co_return std::unexpected(std::move(idle.error()));
        if (!*idle) co_return HoldSlot{};
        auto holding = deps_.gpu->hold(job.provider_id);
        auto held = co_await std::move(holding);
        if (held) co_return std::move(*held);
        if (is_cancelled(job.id)) co_return HoldSlot{};
        auto sleeping = deps_.clock->sleep(kGateRetryMillis);
        co_await std::move(sleeping);
    }
}

asio::awaitable<void> StemHost::free_gpu(HoldSlot& slot) {
    auto hold = std::move(slot);
    slot.reset();
    if (!hold) co_return;
    auto releasing = hold->release();
    (void)co_await std::move(releasing);
}

asio::awaitable<StemResult<void>> StemHost::run(StemJob& job) {
    auto waiting = wait_for_idle(job);
    auto idle = co_await std::move(waiting);
    if (!idle) co_return std::unexpected(std::move(idle.error()));
    if (!*idle) {
        co_await mark_cancelled(job);
        co_return StemResult<void>{};
    }
    const auto provider = deps_.providers->provider(job.provider_id);
    if (!provider || provider->version != job.provider_version || is_mutating(job.provider_id)) {
        auto failing = fail(job, std::string(kSeparatorGone), std::nullopt);
        co_await std::move(failing);
        co_return StemResult<void>{};
    }
    auto looking = deps_.tracks->input(job.track_id);
    auto input = co_await std::move(looking);
    if (!input) co_return std::unexpected(std::move(input.error()));
    if (!*input) {
        auto failing = fail(job, std::string(kAudioUnavailable), std::nullopt);
        co_await std::move(failing);
        co_return StemResult<void>{};
    }
    auto hashing = deps_.hasher->hash((*input)->path);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    if (*hash != job.source_sha256) {
        auto failing = fail(job, std::string(kAudioChangedBefore), std::nullopt);
        co_await std::move(failing);
        co_return StemResult<void>{};
    }
    HoldSlot hold;
    if (job.backend != quarn_contract::sdk_types::StemBackend::Cpu && deps_.gpu) {
        auto acquiring = acquire_gpu(job);
        auto acquired = co_await std::move(acquiring);
        if (!acquired) co_return std::unexpected(std::move(acquired.error()));
        if (!*acquired) {
            co_await mark_cancelled(job);
            co_return StemResult<void>{};
        }
        hold = std::move(*acquired);
    }
    auto client = deps_.providers->client(job.provider_id);
    auto separating = separate(job, **input, *provider, hold, std::move(client));
    auto separated = co_await std::move(separating);
    if (!separated) {
        if (is_cancelled(job.id)) {
            auto discarding = promote::discard_staging((*input)->folder, job.id);
            (void)co_await std::move(discarding);
            co_await mark_cancelled(job);
        } else {
            auto failing = fail(job, separated.error().display(), (*input)->folder);
            co_await std::move(failing);
        }
    }
    co_await free_gpu(hold);
    co_return StemResult<void>{};
}

} // namespace quarn_stems::host
