#pragma once
// The generation queue while the Core runs: the document in memory, the one take that runs at a
// time, the writes after every change and the snapshots handed to listeners. Takes run strictly
// in document order, one at a time, only while nothing holds the queue.
#include "quarn_contract/generation_queue.hpp"
#include "quarn_queue/error.hpp"
#include "quarn_queue/store.hpp"
#include "quarn_queue/types.hpp"

#include "quarn_async/error.hpp"
#include "quarn_async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_queue::scheduler {

using error::QueueError;
using quarn_contract::engine::JobError;
using quarn_contract::generation_queue::QueueDocument;
using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueInsert;
using quarn_contract::generation_queue::QueueRequest;
using quarn_contract::generation_queue::QueueSnapshot;
using quarn_contract::generation_queue::QueueTarget;
using quarn_json::Value;

template <class T> using Result = std::expected<T, QueueError>;
using Listener = std::function<void(const QueueSnapshot&)>;

class Inner;

enum class LeaseKind : std::uint8_t { Inhibit = 0, Admission = 1 };

// One engine-change hold or admission lease, lifted exactly once: by release() or when dropped.
// It does not keep the scheduler alive.
class QueueLease {
public:
    QueueLease(std::weak_ptr<Inner> inner, LeaseKind kind)
        : inner_(std::move(inner)), kind_(kind) {}
    QueueLease(QueueLease&& other) noexcept
        : inner_(std::move(other.inner_)), kind_(other.kind_), released_(other.released_) {
        other.released_ = true;
    }
    QueueLease& operator=(QueueLease&&) = delete;
    QueueLease(const QueueLease&) = delete;
    ~QueueLease() { release_once(); }

    LeaseKind kind() const noexcept { return kind_; }
    void release() {
        release_once();
        inner_.reset();
    }

private:
    void release_once();
    std::weak_ptr<Inner> inner_;
    LeaseKind kind_;
    bool released_ = false;
};

namespace external {

// True for a request whose "kind" is exactly the string "derive".
bool is_external(const QueueRequest& request);

struct ExternalJob {
    std::shared_ptr<types::QueueEngine> engine;
    std::optional<quarn_async::OneshotSender<QueueEntry>> done;
};

struct ExternalTicket {
    std::string id;
    quarn_async::OneshotReceiver<QueueEntry> receiver;

    // The settled entry; Closed when the queue dropped the job unsettled.
    boost::asio::awaitable<std::expected<QueueEntry, quarn_async::Closed>> settled();
};

} // namespace external

// Keeps a listener's id; dropping it leaves the listener registered.
struct Subscription {
    std::weak_ptr<Inner> inner;
    std::uint64_t id = 0;
};

// The index of the first entry with `id` when it is pending without a comparison.
Result<std::size_t> pending_index(const std::vector<QueueEntry>& entries, std::string_view id);
// As pending_index, and a derived take is refused.
Result<std::size_t> external_refused(const std::vector<QueueEntry>& entries, std::string_view id);
QueueEntry* entry_mut(std::vector<QueueEntry>& entries, std::string_view id);
JobError interrupted_error();
void carry_comparison_blueprint(std::vector<QueueEntry>& entries, std::string_view id,
                                const std::optional<std::string>& blueprint);
void clear_finished_comparison_blueprints(std::vector<QueueEntry>& entries, std::string_view id);

inline constexpr std::string_view kCancelReason = "Current take stopped. Resume when ready.";
inline constexpr std::string_view kPausedIdle = "Queue paused.";
inline constexpr std::string_view kPausedAfterTake = "Paused after the current take.";
inline constexpr std::string_view kCorruptReason = "Queue data was corrupt; recovery is paused.";
inline constexpr std::string_view kInterruptedReason =
    "Interrupted work was recovered; review it before resuming.";
inline constexpr std::string_view kNewerReason =
    "The queue was saved by a newer version of Quarn; it is left untouched and stays paused.";
inline constexpr std::string_view kUnreadableReason =
    "The queue's file could not be read; it is left untouched and stays paused.";
inline constexpr std::string_view kStoreFailedReason =
    "The queue could not be saved; it is paused until a save succeeds.";

class GenerationQueueScheduler {
public:
    struct Parts {
        types::Clock clock;
        types::Ids ids;
        types::Sleep sleep;
        // Asked at start for each take the last run left running; none: no take is found.
        types::FindTake find_take;
    };

    GenerationQueueScheduler(std::shared_ptr<store::QueueStore> store,
                             std::shared_ptr<types::QueueEngine> engine, Parts parts = {});

    QueueSnapshot snapshot() const;
    // The document as held now; none before the queue was loaded.
    std::optional<QueueDocument> document() const;
    Subscription subscribe(Listener listener) const;
    // Tells listeners about engine progress of the running take, about ten times a second at most.
    void progress_changed() const;
    bool is_active() const;
    // True once shutdown began.
    bool shutting_down() const;
    std::optional<std::string> job_id_of(std::string_view id) const;

    boost::asio::awaitable<Result<QueueSnapshot>> init() const;
    boost::asio::awaitable<Result<void>> shutdown() const;

    boost::asio::awaitable<Result<QueueSnapshot>>
    enqueue_batch(std::vector<QueueInsert> batch) const;
    boost::asio::awaitable<Result<QueueSnapshot>> enqueue(QueueInsert insert) const;
    // Enqueues and also names the new entry.
    boost::asio::awaitable<Result<std::pair<QueueSnapshot, std::string>>>
    enqueue_with_id(QueueInsert insert) const;

    boost::asio::awaitable<Result<QueueLease>> acquire_admission() const;
    // An engine-change hold, refused while a take runs or an unrevealed pair waits.
    boost::asio::awaitable<Result<QueueLease>> inhibit() const;
    boost::asio::awaitable<Result<QueueLease>> inhibit_when_queue_empty() const;
    // An engine-change hold refused with the rule's text; the rule sees the document and whether
    // a take runs, under the command lock.
    using HoldRule =
        std::function<std::optional<std::string>(const QueueDocument& document, bool take_running)>;
    boost::asio::awaitable<Result<QueueLease>> inhibit_for(HoldRule rule) const;
    // The request is the derived take's description, kept as the JSON it is.
    boost::asio::awaitable<Result<external::ExternalTicket>>
    enqueue_external(Value request, std::optional<QueueTarget> target,
                     std::shared_ptr<types::QueueEngine> engine) const;
    boost::asio::awaitable<Result<bool>> cancel_external(std::string id) const;

    boost::asio::awaitable<Result<QueueSnapshot>> edit(std::string id, QueueRequest request,
                                                       std::optional<QueueTarget> target) const;
    boost::asio::awaitable<Result<QueueSnapshot>> duplicate(std::string id) const;
    boost::asio::awaitable<Result<QueueSnapshot>> move_entry(std::string id,
                                                             std::int64_t position) const;
    boost::asio::awaitable<Result<QueueSnapshot>> remove(std::string id) const;
    boost::asio::awaitable<Result<QueueSnapshot>> cancel() const;
    // As `cancel`, only while the entry `id` is the active one: none, with nothing changed,
    // when it is not.
    boost::asio::awaitable<Result<std::optional<QueueSnapshot>>>
    cancel_if_active(std::string id) const;
    boost::asio::awaitable<Result<QueueSnapshot>> clear() const;
    boost::asio::awaitable<Result<QueueSnapshot>> pause() const;
    boost::asio::awaitable<Result<QueueSnapshot>> resume() const;
    boost::asio::awaitable<Result<QueueSnapshot>> reveal(std::string group_id) const;
    boost::asio::awaitable<Result<QueueSnapshot>> discard_comparison(std::string group_id) const;

    const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

private:
    boost::asio::awaitable<Result<std::optional<QueueSnapshot>>>
    cancel_active(std::optional<std::string> only) const;

    std::shared_ptr<Inner> inner_;
};

} // namespace quarn_queue::scheduler
