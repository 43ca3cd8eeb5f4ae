#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_engine_v2/jobs.hpp"

#include "quarn_core/host/engine_seams.hpp"
#include "quarn_core/host/proof.hpp"
#include "quarn_core/host/training.hpp"

#include "quarn_async/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

namespace quarn_core::host::vexlo {

// The hand-off sweep: every 15 s on the host's clock; aborting it ends the wait at once.
struct Linked::Sweep {
    quarn_async::Notify stop;
    std::atomic<bool> aborted{false};

    void abort() {
        aborted = true;
        stop.notify_all();
    }
};

} // namespace quarn_core::host::vexlo

namespace quarn_core::host::process {

using quarn_json::Value;
using quarn_sidecar::log::Level;
constexpr std::string_view kTarget = "quarn_core::host::process";

EngineRuntime::EngineRuntime(Private, std::shared_ptr<CoreHost> host,
                             std::shared_ptr<wiring::host::QueueHost> queue)
    : host_(std::move(host)), queue_(std::move(queue)) {}

void sweep_stale_staging(const fs::path& staging, const quarn_sidecar::log::Log& log) {
    const auto sweep = quarn_engine_v2::jobs::sweep_stale_staging(staging, {});
    for (const auto& path : sweep.removed)
        log.info(kTarget, "removed stale engine staging", {{"path", Value(path.native())}});
    for (const auto& [path, error] : sweep.failed)
        log.warn(kTarget, "stale engine staging not removed",
                 {{"path", Value(path.native())}, {"error", Value(error.message())}});
}

std::expected<std::shared_ptr<EngineRuntime>, HostError>
EngineRuntime::build(options::HostOptions options, quarn_core::events::EventBus bus,
                     boost::asio::any_io_executor executor) {
    const fs::path data_dir = options.data_dir;
    // Used once, here: a host that kept the factory would keep whatever it holds alive with it.
    auto build_queue = std::move(options.services.queue);
    options.services.queue = nullptr;
    auto made = CoreHost::create(std::move(options), std::move(executor));
    if (!made) return std::unexpected(std::move(made.error()));
    auto host = std::move(*made);
    sweep_stale_staging(data_dir / "engine-staging", host->log());
    std::shared_ptr<wiring::host::QueueHost> queue;
    if (build_queue) queue = build_queue(data_dir, host->seams(), host->executor(), bus);
    if (auto heavy = host->storage().heavy_data_root(); !heavy)
        host->log().error(kTarget, "compatibility proofs could not be built",
                          {{"error", Value(heavy.error().display())}});
    else
        host->proofs->offer(std::make_shared<proof::CompatibilityProofs>(*heavy, host, queue, bus));
    // Engine progress reaches the queue once the boot has made it ready; nobody waits for this.
    if (auto relay = host->services().ace_progress; relay && queue)
        boost::asio::co_spawn(host->executor(), relay->bind_queue(queue), boost::asio::detached);
    host->runtime->offer(std::make_shared<GenerationSide>(GenerationSide{host, queue, bus}));
    host->vexlo().events->offer(std::make_shared<quarn_core::events::EventBus>(bus));
    if (const auto& training = host->services().training) {
        if (auto heavy = host->storage().heavy_data_root(); !heavy)
            host->log().error(kTarget, "training service could not be built",
                              {{"error", Value(heavy.error().display())}});
        else
            host->training->offer(training(host, queue, bus));
    }
    return std::make_shared<EngineRuntime>(Private{}, std::move(host), std::move(queue));
}

// ---- Boot ------------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, std::string>> EngineRuntime::start_sibling_link() {
    auto& slot = host_->vexlo();
    auto guard = co_await slot.link_mutex->lock();
    if (!slot.setup || slot.link) co_return std::expected<void, std::string>{};
    auto started = co_await slot.setup->start_link();
    if (!started) co_return std::unexpected(std::move(started.error()));

    auto sweep = std::make_shared<vexlo::Linked::Sweep>();
    auto run =
        [](std::shared_ptr<vexlo::Linked::Sweep> sweep, std::shared_ptr<vexlo::SiblingSetup> setup,
           slots::Slot<quarn_core::events::EventBus> events,
           std::shared_ptr<quarn_sidecar::timing::Timing> timing) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        const auto seen = sweep->stop.epoch();
        while (!sweep->aborted) {
            auto sleeping = timing->sleep(kSweepInterval);
            auto stopping = sweep->stop.wait_after(seen);
            auto either = std::move(sleeping) || std::move(stopping);
            auto first = co_await std::move(either);
            if (sweep->aborted || first.index() == 1) co_return;
            auto bus = events->get();
            setup->sweep(bus.get());
        }
    };
    boost::asio::co_spawn(host_->executor(),
                          run(sweep, slot.setup, slot.events, host_->timing_handle()),
                          boost::asio::detached);
    slot.link = vexlo::Linked{std::move(*started), std::move(sweep)};
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> EngineRuntime::resume_training() {
    auto training = host_->training->get();
    if (!training) co_return;
    auto open = training->pipeline();
    auto pipeline = co_await std::move(open);
    if (!training->host()->trainings_configured()) co_return;
    for (const auto& job : pipeline.list())
        if (training::upload_resumes(job))
            quarn_training::service::spawn_flow(training->executor(), training->upload(),
                                                training->host(), job.id,
                                                std::string(kTrainingResumeFailed));
}

boost::asio::awaitable<void> EngineRuntime::initialize_processors() {
    if (host_->processors->is_set()) co_return;
    auto starter = host_->services().processors;
    if (!starter) co_return;
    const auto path = host_->data_dir() / "processor-jobs.json";
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    auto made = co_await starter->initialize(path, !existed);
    if (!made) {
        host_->log().error(kTarget, "processor host initialization failed",
                           {{"error", Value(made.error())}});
        co_return;
    }
    host_->processors->offer(std::move(*made));
}

boost::asio::awaitable<void> EngineRuntime::initialize_stems() {
    if (host_->stems->is_set()) co_return;
    auto starter = host_->services().stems;
    if (!starter) co_return;
    auto service = co_await starter->initialize(host_->data_dir() / "stem-jobs.json");
    if (service && host_->stems->offer(std::move(service))) starter->spawn_refresh(host_->stems);
}

boost::asio::awaitable<void> EngineRuntime::boot() {
    if (boot_claimed_.exchange(true)) co_return;
    auto running = co_await boot_running_.lock();
    const auto& log = host_->log();
    if (stopping()) co_return;

    if (auto linked = co_await start_sibling_link(); !linked)
        log.error(kTarget, "vexlo sibling link did not start", {{"error", Value(linked.error())}});
    if (stopping()) co_return;

    if (auto started = co_await host_->start_installed_sidecars(stop_); !started)
        log.error(kTarget, "installed sidecar startup failed", {{"error", Value(started.error())}});
    if (stopping()) co_return;

    if (queue_) {
        queue_->mark_runtime_ready();
        if (auto ready = co_await queue_->ready(); !ready) {
            log.error(kTarget, "core startup initialization failed",
                      {{"error", Value(ready.error())}});
            co_return;
        }
    }
    if (stopping()) co_return;
    co_await resume_training();
    if (stopping()) co_return;
    co_await initialize_processors();
    if (stopping()) co_return;
    co_await initialize_stems();
}

// ---- Shutdown --------------------------------------------------------------------------------

boost::asio::awaitable<void> EngineRuntime::stop_sibling_link() {
    std::optional<vexlo::Linked> linked;
    {
        auto& slot = host_->vexlo();
        auto guard = co_await slot.link_mutex->lock();
        linked.swap(slot.link);
    }
    if (!linked) co_return;
    if (linked->sweep) linked->sweep->abort();
    co_await linked->link->stop();
}

boost::asio::awaitable<void> EngineRuntime::stop_sidecars_and_analysis() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto analysis = host_->track_analysis();
    auto both = host_->stop_all() && analysis->shutdown();
    co_await std::move(both);
}

boost::asio::awaitable<void> EngineRuntime::shutdown() {
    if (shutdown_claimed_.exchange(true)) co_return;
    stop_->store(true);
    {
        // A boot under way sees the flag at its next step; nothing starts after this point.
        auto boot_done = co_await boot_running_.lock();
    }
    co_await stop_sibling_link();
    if (queue_) {
        if (auto stopped = co_await queue_->shutdown(); !stopped)
            host_->log().event(Level::Debug, kTarget, "generation queue shutdown failed",
                               {{"error", Value(stopped.error())}});
    }
    co_await stop_sidecars_and_analysis();
}

bool EngineRuntime::shutdown_within(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    auto done = boost::asio::co_spawn(
        host_->executor(), [self]() { return self->shutdown(); }, boost::asio::use_future);
    const bool finished = done.wait_for(limit) == std::future_status::ready;
    // Whatever is still running now would outlive the Core's wait: end it without the grace.
    host_->kill_sidecars_now();
    return finished;
}

} // namespace quarn_core::host::process
