#pragma once
// The one queue of pack installs: one install at a time in request order, cancellable while
// queued or running, a short history of finished installs, and a snapshot pushed to subscribers
// after every change. The queue knows nothing about packs: each entry brings the work to run and
// the hooks that turn its end into a reply and a history line.
//
// One lock guards the state; it is never held across a wait, a subscriber call, a hook or a
// reply send. Subscribers are called on whichever thread made the change.
#include "quarn_async/oneshot.hpp"
#include "quarn_contract/plugin_install_queue.hpp"
#include "quarn_plugins/cancel.hpp"
#include "quarn_storage/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_plugins::install_queue {

using quarn_contract::plugin_install_queue::PluginInstallHistoryEntry;
using quarn_contract::plugin_install_queue::PluginInstallOutcome;
using quarn_contract::plugin_install_queue::PluginInstallPhase;
using quarn_contract::plugin_install_queue::PluginInstallQueueEntry;
using quarn_contract::plugin_install_queue::PluginInstallQueueSnapshot;

inline constexpr std::size_t kHistoryLimit = 12;
// What a job that ended without a reply (its task was dropped or failed) is recorded with.
inline constexpr std::string_view kTaskStopped = "the install task stopped";

// "install failed: " followed by the message.
std::string install_failed_text(std::string_view message);

struct QueueError {
    // "plugin install is already queued"
    std::string display() const;
    bool operator==(const QueueError&) const = default;
};

struct InstallDescription {
    PluginInstallOutcome outcome = PluginInstallOutcome::Completed;
    std::optional<std::string> message;
    bool operator==(const InstallDescription&) const = default;
};

// A work that ended without a reply.
struct JobFailure {
    std::string text;
    const std::string& display() const { return text; }
};

template <class Reply> using JobResult = std::expected<Reply, JobFailure>;

template <class Reply> struct JobHooks {
    // Given the job's cancel signal, the install work.
    std::function<boost::asio::awaitable<JobResult<Reply>>(CancelSignal)> start;
    // The reply of a job cancelled before it started.
    std::function<Reply()> cancelled;
    // The reply made from a failure object.
    std::function<Reply(const JobFailure&)> failed;
    std::function<InstallDescription(const Reply&)> describe;
};

template <class Reply> class PluginInstallQueue {
public:
    using Subscriber = std::function<void(const PluginInstallQueueSnapshot&)>;

    // Install tasks run on `executor`.
    explicit PluginInstallQueue(
        boost::asio::any_io_executor executor,
        quarn_storage::clock::UnixMillis clock = quarn_storage::clock::system_unix_millis)
        : state_(std::make_shared<State>(std::move(executor), std::move(clock))) {}

    // Refused while an install of the same pack id (any version) runs or waits; nothing changes
    // then. Otherwise queued (snapshot), and started at once when nothing runs (snapshot).
    std::expected<quarn_async::OneshotReceiver<Reply>, QueueError>
    enqueue(std::string id, std::string version, JobHooks<Reply> hooks) {
        auto [sender, receiver] = quarn_async::oneshot<Reply>();
        {
            std::lock_guard lock(state_->mutex);
            if (state_->holds(id)) return std::unexpected(QueueError{});
            state_->waiting.push_back(Job{std::move(id), std::move(version), CancelSignal(),
                                          std::move(hooks), std::move(sender)});
        }
        emit(state_);
        pump(state_);
        return std::move(receiver);
    }

    // A running install's signal fires (it stays "installing" until its work ends); a waiting
    // one leaves the queue with its cancelled reply and a history line. False for an unknown id.
    bool cancel(std::string_view id) {
        std::optional<Job> removed;
        std::optional<Reply> reply;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->running && state_->running->id == id) {
                state_->running->cancel.cancel();
                return true;
            }
            auto it = std::find_if(state_->waiting.begin(), state_->waiting.end(),
                                   [&](const Job& j) { return j.id == id; });
            if (it == state_->waiting.end()) return false;
            removed.emplace(std::move(*it));
            state_->waiting.erase(it);
            removed->cancel.cancel();
            reply.emplace(removed->hooks.cancelled());
            state_->record(removed->id, removed->version, removed->hooks.describe(*reply));
        }
        removed->sender.send(std::move(*reply));
        emit(state_);
        return true;
    }

    std::vector<PluginInstallQueueEntry> entries() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries();
    }

    PluginInstallQueueSnapshot snapshot() const {
        std::lock_guard lock(state_->mutex);
        return {state_->entries(), state_->history};
    }

    // Called with every snapshot pushed from now on; never removed.
    std::uint64_t subscribe(Subscriber callback) {
        std::lock_guard lock(state_->mutex);
        const std::uint64_t n = state_->next_subscriber++;
        state_->subscribers.emplace_back(n,
                                         std::make_shared<const Subscriber>(std::move(callback)));
        return n;
    }

private:
    struct Job {
        std::string id;
        std::string version;
        CancelSignal cancel;
        JobHooks<Reply> hooks;
        quarn_async::OneshotSender<Reply> sender;
    };
    struct Running {
        std::string id;
        std::string version;
        CancelSignal cancel;
    };

    struct State {
        State(boost::asio::any_io_executor e, quarn_storage::clock::UnixMillis c)
            : executor(std::move(e)), clock(std::move(c)) {}

        boost::asio::any_io_executor executor;
        quarn_storage::clock::UnixMillis clock;
        mutable std::mutex mutex;
        std::deque<Job> waiting;
        std::vector<PluginInstallHistoryEntry> history; // newest first
        std::vector<std::pair<std::uint64_t, std::shared_ptr<const Subscriber>>> subscribers;
        std::optional<Running> running;
        std::uint64_t next_subscriber = 0;

        bool holds(std::string_view id) const {
            if (running && running->id == id) return true;
            return std::any_of(waiting.begin(), waiting.end(),
                               [&](const Job& j) { return j.id == id; });
        }

        std::vector<PluginInstallQueueEntry> entries() const {
            std::vector<PluginInstallQueueEntry> out;
            std::uint32_t position = 0;
            if (running)
                out.push_back(
                    {running->id, running->version, PluginInstallPhase::Installing, position++});
            for (const auto& j : waiting)
                out.push_back({j.id, j.version, PluginInstallPhase::Queued, position++});
            return out;
        }

        void record(const std::string& id, const std::string& version, InstallDescription d) {
            PluginInstallHistoryEntry line;
            line.id = id;
            line.version = version;
            line.outcome = d.outcome;
            line.finished_at = std::max<std::int64_t>(clock(), 0);
            line.message = std::move(d.message);
            history.insert(history.begin(), std::move(line));
            if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
        }
    };

    static void emit(const std::shared_ptr<State>& state) {
        std::vector<std::shared_ptr<const Subscriber>> callbacks;
        PluginInstallQueueSnapshot snap;
        {
            std::lock_guard lock(state->mutex);
            for (const auto& s : state->subscribers)
                callbacks.push_back(s.second);
            snap = {state->entries(), state->history};
        }
        for (const auto& cb : callbacks)
            (*cb)(snap);
    }

    static void pump(const std::shared_ptr<State>& state) {
        std::optional<Job> job;
        {
            std::lock_guard lock(state->mutex);
            if (state->running || state->waiting.empty()) return;
            job.emplace(std::move(state->waiting.front()));
            state->waiting.pop_front();
            state->running = Running{job->id, job->version, job->cancel};
        }
        emit(state);
        auto start = std::move(job->hooks.start);
        job->hooks.cancelled = nullptr; // a started job is never answered by it
        auto work = start(job->cancel);
        auto task = run(state, std::move(job->id), std::move(job->version), std::move(work),
                        std::move(job->hooks.failed), std::move(job->hooks.describe),
                        std::move(job->sender));
        boost::asio::co_spawn(state->executor, std::move(task), boost::asio::detached);
    }

    // Frees the running slot of a task that ends without reaching its own bookkeeping (dropped
    // by its run time): the waiter sees its reply channel close, the history says failed, and
    // the next job starts unless the run time is shutting down.
    class Finisher {
    public:
        Finisher(std::shared_ptr<State> state, std::string id, std::string version)
            : state_(std::move(state)), id_(std::move(id)), version_(std::move(version)) {}
        Finisher(const Finisher&) = delete;
        Finisher& operator=(const Finisher&) = delete;
        void disarm() { armed_ = false; }
        ~Finisher() {
            if (!armed_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->record(id_, version_,
                               {PluginInstallOutcome::Failed, install_failed_text(kTaskStopped)});
                state_->running.reset();
            }
            if (shutting_down(state_->executor)) return;
            boost::asio::post(state_->executor, [state = state_] {
                emit(state);
                pump(state);
            });
        }

    private:
        static bool shutting_down(const boost::asio::any_io_executor& e) {
            if (const auto* io = e.target<boost::asio::io_context::executor_type>())
                return io->context().stopped();
            return false;
        }
        std::shared_ptr<State> state_;
        std::string id_;
        std::string version_;
        bool armed_ = true;
    };

    static boost::asio::awaitable<void>
    run(std::shared_ptr<State> state, std::string id, std::string version,
        boost::asio::awaitable<JobResult<Reply>> work,
        std::function<Reply(const JobFailure&)> failed,
        std::function<InstallDescription(const Reply&)> describe,
        quarn_async::OneshotSender<Reply> sender) {
        Finisher finisher(state, id, version);
        std::optional<Reply> reply;
        try {
            JobResult<Reply> outcome = co_await std::move(work);
            if (outcome)
                reply.emplace(std::move(*outcome));
            else
                reply.emplace(failed(outcome.error()));
        } catch (const std::exception&) {
            // A work that throws ends like one that failed, and the queue goes on.
            reply.emplace(failed(JobFailure{std::string(kTaskStopped)}));
        }
        const InstallDescription description = describe(*reply);
        {
            std::lock_guard lock(state->mutex);
            state->record(id, version, description);
            state->running.reset();
        }
        finisher.disarm();
        sender.send(std::move(*reply));
        emit(state);
        pump(state);
    }

    std::shared_ptr<State> state_;
};

} // namespace quarn_plugins::install_queue
