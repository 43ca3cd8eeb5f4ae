#pragma once
// The generation queue scheduler's shared state, for its three sources: the queue itself and its
// edits (scheduler.cpp), taking entries and leases in (admission.cpp), and running the front
// entry to its settlement (completion.cpp). Not installed.
#include "quarn_queue/leases.hpp"
#include "quarn_queue/scheduler.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_async/notify.hpp"
#include "quarn_async/watch.hpp"
#include "quarn_core/progress.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace quarn_queue::scheduler {

namespace gq = quarn_contract::generation_queue;
using gq::QueueEntryStatus;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;
using Kind = QueueError::Kind;
using Guard = quarn_async::AsyncMutex::Guard;

inline bool is_finished(QueueEntryStatus s) {
    return s != QueueEntryStatus::Pending && s != QueueEntryStatus::Running;
}

struct State {
    std::optional<boost::asio::any_io_executor> runtime;
    QueueDocument document;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>> listeners;
    std::optional<std::string> active_id;
    std::set<std::string> cancel_requested;
    std::set<std::string> cancel_claimed;
    std::map<std::string, external::ExternalJob> external_jobs;
    std::optional<quarn_async::WatchReceiver<bool>> run_done;
    leases::QueueLeases leases;
    std::uint64_t next_listener_id = 0;
    bool loaded = false;
    bool shutting_down = false;
    // The last write of the document failed.
    bool save_failed = false;
    // The file can never be written by this build (a newer version's, one that could not be
    // read): every command that would change the queue is refused with this reason, the one
    // its pause shows.
    std::optional<std::string> read_only;
    // A command's change is being written: it is not the queue's yet, so nothing starts.
    bool committing = false;
};

class Inner : public std::enable_shared_from_this<Inner> {
public:
    Inner(std::shared_ptr<store::QueueStore> s, std::shared_ptr<types::QueueEngine> e,
          GenerationQueueScheduler::Parts parts)
        : store(std::move(s)), engine(std::move(e)),
          clock(parts.clock ? std::move(parts.clock) : types::Clock(types::system_clock)),
          ids(parts.ids ? std::move(parts.ids) : types::Ids(types::random_id)),
          sleep(parts.sleep ? std::move(parts.sleep) : types::Sleep(types::default_sleep)),
          find_take(std::move(parts.find_take)) {}

    std::shared_ptr<store::QueueStore> store;
    std::shared_ptr<types::QueueEngine> engine;
    types::Clock clock;
    types::Ids ids;
    types::Sleep sleep;
    types::FindTake find_take;
    mutable std::mutex mutex;
    State st;
    quarn_async::AsyncMutex command_lock;
    quarn_async::AsyncMutex save_lock;
    quarn_async::AsyncMutex init_lock;
    quarn_async::Notify lease_released;
    quarn_core::progress::Throttle progress_throttle;

    boost::asio::awaitable<Result<Guard>> begin(bool allow_during_shutdown);

    // Writes the document; `change`, when given, is made to the state first, under the write
    // lock, so that no command's write lies between it and its own. The change stays in memory
    // when the write fails: it is what the running take did, and the next save writes it.
    boost::asio::awaitable<Result<void>> save(std::function<void(State&)> change = {});
    // The store's replace of the document without its external entries; a store that throws
    // fails the write.
    boost::asio::awaitable<std::expected<void, error::StoreError>> replace(QueueDocument document);

    std::shared_ptr<types::QueueEngine> engine_for_locked(const std::optional<std::string>& id);
    std::shared_ptr<types::QueueEngine> engine_for(const std::optional<std::string>& id);

    QueueSnapshot view();

    void emit();

    // A command's change of the queue: made on a copy of the document (the state as it stands
    // beside it), written, and only then the queue's, followed by `then` on the state. A change
    // refused, or a write that fails, leaves the queue as it was; nothing starts meanwhile.
    using Edit = std::function<Result<void>(QueueDocument&, const State&)>;
    using Then = std::function<void(State&)>;
    boost::asio::awaitable<Result<void>> commit(Edit edit, Then then = {});

    // One command that changes the queue document: under the command lock (refused while
    // shutting down), committed, then published; the snapshot after it.
    boost::asio::awaitable<Result<QueueSnapshot>> edit_document(Edit edit, Then then = {});

    bool claim_cancel(const std::string& id);

    // Hands the settled entry to an external job's waiter, if one is registered.
    void finish_external_locked(const QueueEntry& entry);

    void pump();

    boost::asio::awaitable<Result<void>> settle(std::string id, std::optional<JobState> final);

    boost::asio::awaitable<void> wait_for_active_run();

    boost::asio::awaitable<void> drain_leases();

    boost::asio::awaitable<Result<QueueSnapshot>> append(std::vector<QueueInsert> batch,
                                                         std::vector<std::string>* new_ids);

    boost::asio::awaitable<Result<QueueSnapshot>> initialize();
};

} // namespace quarn_queue::scheduler
