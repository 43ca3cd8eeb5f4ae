#include "queue_support.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/codec.hpp"

#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <sstream>

namespace quarn_queue::testing {

std::optional<std::string> TestRules::canonical_request_error(const Value& request) const {
    if (!request.is_object()) return "request is not an object";
    auto preset = request.get_object().find("preset");
    if (preset != request.get_object().end() && preset->value().is_string() &&
        preset->value().get_string() == "legacy")
        return "legacy preset";
    return std::nullopt;
}

Runtime::Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    thread_.join();
    // A blocking-pool thread may still be handing a file result back to this context.
    quarn_async::wait_blocking_idle();
}

types::Sleep ManualSleep::sleep() {
    auto notify = notify_;
    auto started = started_;
    return [notify, started](std::uint64_t) -> boost::asio::awaitable<void> {
        // The epoch is read before the sleep counts as started: a tick made once the test sees
        // the count ends this sleep even when it comes before the wait is queued.
        const std::uint64_t seen = notify->epoch();
        ++*started;
        co_await notify->wait_after(seen);
    };
}

std::expected<std::string, error::EngineProviderError>
ScriptedEngine::start(types::QueueRequest request, std::optional<std::string> blueprint,
                      std::optional<types::QueueTarget> target) {
    std::lock_guard lock(mutex_);
    if (refuse_start) return std::unexpected(*refuse_start);
    starts_.push_back({request.to_value(), request.generation() != nullptr, std::move(blueprint),
                       std::move(target)});
    const std::string job = "job-" + std::to_string(starts_.size());
    auto [tx, rx] = quarn_async::oneshot<Outcome>();
    senders_[job].emplace(std::move(tx));
    receivers_[job] = std::make_shared<quarn_async::OneshotReceiver<Outcome>>(std::move(rx));
    changed_.notify_all();
    return job;
}

std::optional<JobState> ScriptedEngine::state(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    auto it = live.find(std::string(job_id));
    if (it == live.end()) return std::nullopt;
    return it->second;
}

boost::asio::awaitable<std::expected<std::optional<JobState>, error::EngineProviderError>>
ScriptedEngine::settled(std::string job_id) {
    std::shared_ptr<quarn_async::OneshotReceiver<Outcome>> rx;
    {
        std::lock_guard lock(mutex_);
        rx = receivers_[job_id];
    }
    if (!rx) co_return std::optional<JobState>{};
    auto got = co_await rx->receive();
    if (!got) co_return std::optional<JobState>{};
    co_return std::move(*got);
}

boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
ScriptedEngine::cancel(std::string job_id) {
    bool settle = false;
    {
        std::lock_guard lock(mutex_);
        ++cancels_[job_id];
        settle = cancel_settles;
        changed_.notify_all();
    }
    if (settle) finish(job_id, failed("job_cancelled", "The take was cancelled."));
    co_return std::expected<void, error::EngineProviderError>{};
}

std::optional<std::string> ScriptedEngine::blueprint(std::string_view job_id) {
    std::lock_guard lock(mutex_);
    auto it = blueprints.find(std::string(job_id));
    if (it == blueprints.end()) return std::nullopt;
    return it->second;
}

void ScriptedEngine::finish(const std::string& job, std::optional<JobState> state) {
    std::optional<quarn_async::OneshotSender<Outcome>> tx;
    {
        std::lock_guard lock(mutex_);
        auto it = senders_.find(job);
        if (it == senders_.end() || !it->second) return;
        tx = std::move(it->second);
        it->second.reset();
    }
    tx->send(Outcome(std::move(state)));
}

void ScriptedEngine::fail_settle(const std::string& job, error::EngineProviderError e) {
    std::optional<quarn_async::OneshotSender<Outcome>> tx;
    {
        std::lock_guard lock(mutex_);
        auto it = senders_.find(job);
        if (it == senders_.end() || !it->second) return;
        tx = std::move(it->second);
        it->second.reset();
    }
    tx->send(Outcome(std::unexpected(std::move(e))));
}

JobState ScriptedEngine::done(std::string track) {
    JobState s;
    s.status = JobStatus::Done;
    s.progress = JobState::progress_from(1);
    s.result = quarn_contract::engine::JobResult{std::move(track), "wav", std::nullopt, {}};
    return s;
}

JobState ScriptedEngine::failed(std::string code, std::string message) {
    JobState s;
    s.status = JobStatus::Error;
    s.error = quarn_contract::engine::JobError{std::move(code), std::move(message), {}};
    return s;
}

std::vector<ScriptedEngine::Start> ScriptedEngine::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

int ScriptedEngine::cancels(const std::string& job) const {
    std::lock_guard lock(mutex_);
    auto it = cancels_.find(job);
    return it == cancels_.end() ? 0 : it->second;
}

bool ScriptedEngine::wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return starts_.size() >= n; });
}

boost::asio::awaitable<void> GatedStore::pass() {
    while (closed_) {
        const auto seen = opened_.epoch();
        if (!closed_) break;
        ++waiting_;
        co_await opened_.wait_after(seen);
        --waiting_;
    }
}

void GatedStore::open_gate() {
    closed_ = false;
    opened_.notify_all();
}

boost::asio::awaitable<std::expected<store::LoadedQueue, error::StoreError>> GatedStore::load() {
    co_await pass();
    co_return co_await inner_->load();
}

boost::asio::awaitable<std::expected<void, error::StoreError>>
GatedStore::replace(store::QueueDocument document) {
    co_await pass();
    // Decided before the count moves, so a test that sees the count knows the outcome.
    const bool fail = fail_replace;
    ++replaces;
    if (fail)
        co_return std::unexpected(
            error::StoreError::io(std::make_error_code(std::errc::read_only_file_system)));
    co_return co_await inner_->replace(std::move(document));
}

void SnapshotLog::attach(const scheduler::GenerationQueueScheduler& s) {
    s.subscribe([this](const gq::QueueSnapshot& snap) {
        std::lock_guard lock(mutex_);
        all_.push_back(snap);
        changed_.notify_all();
    });
}

bool SnapshotLog::wait_for(const std::function<bool(const gq::QueueSnapshot&)>& accept,
                           std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::any_of(all_.begin(), all_.end(), accept); });
}

std::size_t SnapshotLog::count() const {
    std::lock_guard lock(mutex_);
    return all_.size();
}

gq::QueueSnapshot SnapshotLog::last() const {
    std::lock_guard lock(mutex_);
    return all_.empty() ? gq::QueueSnapshot{} : all_.back();
}

Value request(std::string prompt, std::string preset) {
    quarn_json::Object o;
    o["prompt"] = prompt;
    o["durationSec"] = 30;
    o["preset"] = preset;
    return o;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

Fixture::Fixture(fs::path dir, types::FindTake find_take)
    : file(dir / "generation-queue.json"), file_store(std::make_shared<store::FileQueueStore>(
                                               file, rules, [now = now] { return now->load(); })),
      store(std::make_shared<GatedStore>(file_store)),
      scheduler(store, engine,
                {[now = now] { return now->load(); },
                 [n = next_id] { return "e" + std::to_string(++*n); }, timer.sleep(),
                 std::move(find_take)}) {
    log.attach(scheduler);
}

} // namespace quarn_queue::testing
