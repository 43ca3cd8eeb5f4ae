// One job from its start on the separator sidecar to a promoted stem set.
#include "quarn_stems/host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quarn_stems::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::experimental::awaitable_operators::operator||;
using quarn_contract::stems::StemJobStatus;
using quarn_processor_api::transform::StemJobPhase;
using quarn_processor_api::transform::StemJobStateV2;

namespace {

std::string path_text(const fs::path& path) {
    return quarn_storage::utf8::lossy(path.native());
}

// The staging folder with every link and dot component resolved, as the separator is told it.
asio::awaitable<StemResult<fs::path>> resolved_folder(fs::path path) {
    auto resolve = [path = std::move(path)]() -> StemResult<fs::path> {
        std::error_code e;
        auto resolved = fs::canonical(path, e);
        if (e) return std::unexpected(StemError::io(e));
        return resolved;
    };
    try {
        auto resolved = co_await quarn_async::run_blocking(std::move(resolve));
        co_return resolved;
    } catch (const std::exception&) {
        co_return std::unexpected(StemError::msg(std::string(promote::kBackgroundFailed)));
    }
}

// The clock's wait of `millis` beside the wait for a stem closed after the epoch `seen`: true
// when the stem came first.
asio::awaitable<bool> first_of(std::shared_ptr<StemClock> clock, std::int64_t millis,
                               std::shared_ptr<quarn_async::Notify> closed, std::uint64_t seen) {
    auto sleeping = clock->sleep(millis);
    auto waking = closed->wait_after(seen);
    auto either = std::move(sleeping) || std::move(waking);
    const auto first = co_await std::move(either);
    co_return first.index() == 1;
}

// first_of on a strand of its own, so that the one wait that ends cancels the other only while
// that one is not running.
asio::awaitable<bool> wait_or_closed(std::shared_ptr<StemClock> clock, std::int64_t millis,
                                     std::shared_ptr<quarn_async::Notify> closed,
                                     std::uint64_t seen) {
    const auto executor = co_await asio::this_coro::executor;
    auto racing = first_of(std::move(clock), millis, std::move(closed), seen);
    auto spawned =
        asio::co_spawn(asio::make_strand(executor), std::move(racing), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

// What promoting the job's checked stems needs.
promote::PromoteArgs promote_args(const StemJob& job, const StemTrackInput& input,
                                  const promote::PromoteProvider& provider,
                                  const StemJobStateV2& done, const StemHostDeps& deps) {
    std::string backend = "unknown";
    if (done.backend)
        backend = *done.backend;
    else if (job.running_on)
        backend = *job.running_on;

    promote::PromoteArgs args;
    args.track_folder = input.folder;
    args.track_id = job.track_id;
    args.job_id = job.id;
    args.source_sha256 = job.source_sha256;
    args.outputs = done.outputs;
    args.metrics = done.metrics;
    args.provider = provider;
    args.backend = std::move(backend);
    args.measurer = deps.measurer;
    args.track_duration_sec = input.duration_sec;
    args.track_sample_rate_hz = input.sample_rate_hz;
    args.notice = done.notice;
    args.created_at = deps.clock->now();
    return args;
}

} // namespace

asio::awaitable<StemResult<void>>
StemHost::separate(StemJob& job, const StemTrackInput& input,
                   const promote::PromoteProvider& provider, HoldSlot& hold,
                   std::shared_ptr<client::StemSidecarClient> client) {
    auto creating = promote::create_staging(input.folder, job.id);
    auto staging = co_await std::move(creating);
    if (!staging) co_return std::unexpected(std::move(staging.error()));
    auto resolving = resolved_folder(*staging);
    auto staging_dir = co_await std::move(resolving);
    if (!staging_dir) co_return std::unexpected(std::move(staging_dir.error()));

    auto starting_save = save(job, true, [](StemJob& j) {
        j.status = StemJobStatus::Running;
        j.progress = 0.0;
        j.stage = "decoding";
    });
    if (auto started = co_await std::move(starting_save); !started) {
        // Not running on disk, so not run: save ended the job with the store's error.
        auto discarding = promote::discard_staging(input.folder, job.id);
        (void)co_await std::move(discarding);
        co_return StemResult<void>{};
    }

    quarn_processor_api::transform::StemSplitRequestV2 request;
    request.job_id = job.id;
    request.input.audio_path = path_text(input.path);
    request.input.source_sha256 = job.source_sha256;
    request.staging_dir = path_text(*staging_dir);
    request.config = quarn_processor_api::transform::StemSplitConfigV2{job.backend};
    // The stems start on their way to the device as the separator finishes each one, and each
    // one closed has the separator asked at once whether it is done. (g++ 12: the callback is
    // named before the statement that awaits, whose temporaries it would otherwise destroy twice.)
    auto closed = std::make_shared<quarn_async::Notify>();
    std::function<void()> told = [closed] { closed->notify_all(); };
    const auto executor = co_await asio::this_coro::executor;
    auto writeback = promote::StagedWriteback::watch(executor, *staging_dir, {}, std::move(told));
    auto starting = client->start(std::move(request));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));

    auto following = follow_separation(job, client, closed);
    auto outcome = co_await std::move(following);
    writeback.reset();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));

    // The graphics processor is free for other work while the stems are checked.
    co_await free_gpu(hold);
    if (auto now = live(job.track_id)) job = std::move(*now);

    if (!*outcome) {
        auto discarding = promote::discard_staging(input.folder, job.id);
        (void)co_await std::move(discarding);
        co_await mark_cancelled(job);
        co_return StemResult<void>{};
    }
    const auto& done = **outcome;
    auto verifying = save(job, false, [&done](StemJob& j) {
        j.stage = "verifying";
        j.progress = kVerifyingProgress;
        if (done.backend) j.running_on = done.backend;
    });
    (void)co_await std::move(verifying);

    // The source is hashed again beside the measuring; nothing is published before it matches.
    auto args = promote_args(job, input, provider, done, deps_);
    args.verify_source = unchanged_source(deps_.hasher, input.path, job.source_sha256);
    auto promoting = promote::promote_stem_set(std::move(args));
    auto record = co_await std::move(promoting);
    if (!record) co_return std::unexpected(std::move(record.error()));

    auto finishing = save(job, true, [](StemJob& j) {
        j.status = StemJobStatus::Done;
        j.progress = 1.0;
        j.stage = "done";
    });
    (void)co_await std::move(finishing);
    if (deps_.promoted) deps_.promoted(*record);
    co_return StemResult<void>{};
}

asio::awaitable<StemResult<std::optional<StemJobStateV2>>>
StemHost::follow_separation(StemJob& job, std::shared_ptr<client::StemSidecarClient> client,
                            std::shared_ptr<quarn_async::Notify> closed) {
    std::size_t settling = kSettleMillis.size(); // at the poll's cadence until a stem is closed
    for (;;) {
        if (is_cancelled(job.id) || is_mutating(job.provider_id)) {
            auto cancelling = client->cancel(job.id);
            (void)co_await std::move(cancelling);
            co_return std::nullopt;
        }
        // Read before the state is asked: a stem closed from here on ends the wait below at once.
        const std::uint64_t seen = closed->epoch();
        auto asking = client->state(job.id);
        auto state = co_await std::move(asking);
        if (!state) co_return std::unexpected(std::move(state.error()));
        if (state->phase == StemJobPhase::Queued || state->phase == StemJobPhase::Running) {
            auto progress = save(job, false, [&state](StemJob& j) {
                j.progress = quarn_json::Finite::clamp(state->progress, 0.0, kRunningProgressCap);
                if (state->stage) j.stage = state->stage;
                if (state->backend) j.running_on = state->backend;
                if (state->notice) j.notice = state->notice;
            });
            (void)co_await std::move(progress);
            const std::int64_t wait =
                settling < kSettleMillis.size() ? kSettleMillis[settling++] : kPollMillis;
            auto waiting = wait_or_closed(deps_.clock, wait, closed, seen);
            const bool woken = co_await std::move(waiting);
            if (woken) settling = 0;
            continue;
        }
        if (state->phase == StemJobPhase::Cancelled) co_return std::nullopt;
        if (state->phase == StemJobPhase::Error)
            co_return std::unexpected(StemError::msg(std::move(state->message)));
        co_return std::move(*state);
    }
}

} // namespace quarn_stems::host
