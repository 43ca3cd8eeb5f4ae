#pragma once
// The processor scheduler's shared state, for its two sources: the runner that takes queued jobs
// one at a time through their provider's client (runner.cpp), and job creation with the
// scheduler's own operations (scheduler.cpp). Not installed.
#include "quarn_processors/scheduler.hpp"

#include "quarn_async/mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace quarn_processors::scheduler {

namespace asio = boost::asio;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_processor_api::processor::ProcessorBatchRequestV1;

// A job's end that did not reach the disk.
struct Unsaved {
    ProcessorJob held;  // the job as the store holds it (running)
    ProcessorJob shown; // the job as its run ended
};

struct State {
    std::optional<ProcessorJob> current;
    std::unordered_set<std::string> cancelled;
    std::unordered_set<std::string> mutating;
    bool started = false;
    bool pumping = false;
    bool pump_again = false;
    // One job creation at a time per track, so two callers cannot both miss each other's job.
    std::map<std::string, std::weak_ptr<quarn_async::AsyncMutex>> creating;
    // Runs that ended while the disk refused their end, by job id: the store still holds the
    // job "running" (what the disk has), and nothing runs it any more. Shown as it ended until
    // the store holds anything else for it.
    std::map<std::string, Unsaved> unsaved;
};

struct SchedulerInner : std::enable_shared_from_this<SchedulerInner> {
    SchedulerInner(asio::any_io_executor ex, ProcessorStore s,
                   std::shared_ptr<const ProcessorSchedulerDeps> d, SchedulerTiming t)
        : executor(std::move(ex)), store(std::move(s)), deps(std::move(d)), timing(t) {}

    const asio::any_io_executor executor;
    const ProcessorStore store;
    const std::shared_ptr<const ProcessorSchedulerDeps> deps;
    const SchedulerTiming timing;

    mutable std::mutex mutex;
    State state; // guarded by mutex

    template <class F> auto with_state(F&& f) {
        std::lock_guard lock(mutex);
        return f(state);
    }

    ProcessorJob update(ProcessorJob job) const {
        job.view.updated_at = deps->now();
        return job;
    }

    std::shared_ptr<quarn_async::AsyncMutex> creation_lock(const std::string& track) {
        std::lock_guard lock(mutex);
        if (state.creating.size() > 64)
            std::erase_if(state.creating, [](const auto& e) { return e.second.expired(); });
        auto& slot = state.creating[track];
        auto m = slot.lock();
        if (!m) {
            m = std::make_shared<quarn_async::AsyncMutex>();
            slot = m;
        }
        return m;
    }

    // The store's jobs, each one whose end did not reach the disk shown as it ended.
    Result<std::vector<ProcessorJob>> jobs();
    // The run of the job ended with `error`, its last write refused: the job is shown failed
    // with the write's message, as long as the store still holds it running.
    void end_unsaved(const std::string& id, const ProcessorError& error);
    // Writes the ends the disk refused, each over the job the store still holds running; stops
    // at the first refusal.
    asio::awaitable<void> write_unsaved();

    void kick() { asio::co_spawn(executor, pump(shared_from_this()), asio::detached); }

    static asio::awaitable<void> pump(std::shared_ptr<SchedulerInner> self);
    static asio::awaitable<Result<void>> drain(std::shared_ptr<SchedulerInner> self);
    static asio::awaitable<Result<void>> run(std::shared_ptr<SchedulerInner> self,
                                             ProcessorJob job);
    asio::awaitable<Result<void>> stop(const ProcessorJob& job, ProcessorJobStatus status,
                                       ProcessorErrorV1 error) const;
    asio::awaitable<Result<void>>
    create_jobs(std::string track,
                std::optional<std::vector<ProcessorAnalysisCapability>> capabilities, bool requeue);
};

} // namespace quarn_processors::scheduler
