#pragma once
// Doubles and a run time for the queue tests: recipe rules that refuse marked requests, an
// engine whose jobs end when the test says so, a store gate, a manual timer and a snapshot log
// that tests wait on.
#include "quarn_queue/scheduler.hpp"
#include "quarn_queue/service.hpp"
#include "quarn_queue/store.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_async/run_sync.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace quarn_queue::testing {

namespace fs = std::filesystem;
namespace gq = quarn_contract::generation_queue;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;
using quarn_json::Value;

// Requests whose "preset" is "legacy" are not canonical; "control" marks a comparison control.
class TestRules final : public quarn_engine_api::provider::QueueRecipeRules {
public:
    std::optional<std::string> canonical_request_error(const Value& request) const override;
    bool valid_blueprint(std::string_view blueprint) const override { return !blueprint.empty(); }
    bool is_comparison_control(const quarn_contract::engine::GenerateRequest& r) const override {
        return r.preset == "control";
    }
    std::optional<std::string>
    comparison_recipe_error(const quarn_contract::engine::GenerateRequest&,
                            const quarn_contract::engine::GenerateRequest&) const override {
        return std::nullopt;
    }
};

// A run time with one worker thread; the test thread drives it with run_sync.
class Runtime {
public:
    Runtime();
    ~Runtime();
    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    template <class MakeOp> auto run(MakeOp make) {
        return quarn_async::run_sync(io_.get_executor(), std::move(make));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Timers that fire only when the test ticks.
class ManualSleep {
public:
    types::Sleep sleep();
    void tick() { notify_->notify_all(); }
    std::size_t started() const { return started_->load(); }

private:
    std::shared_ptr<quarn_async::Notify> notify_ = std::make_shared<quarn_async::Notify>();
    std::shared_ptr<std::atomic<std::size_t>> started_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

// Jobs "job-1", "job-2", ... that settle when the test calls finish().
class ScriptedEngine final : public types::QueueEngine {
public:
    std::expected<std::string, error::EngineProviderError>
    start(types::QueueRequest request, std::optional<std::string> blueprint,
          std::optional<types::QueueTarget> target) override;
    std::optional<JobState> state(std::string_view job_id) override;
    boost::asio::awaitable<std::expected<std::optional<JobState>, error::EngineProviderError>>
    settled(std::string job_id) override;
    boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
    cancel(std::string job_id) override;
    std::optional<std::string> blueprint(std::string_view job_id) override;

    // Ends the job with the state (or with none, or an error).
    void finish(const std::string& job, std::optional<JobState> state);
    void fail_settle(const std::string& job, error::EngineProviderError e);
    static JobState done(std::string track = "t1");
    static JobState failed(std::string code, std::string message);

    struct Start {
        Value request;      // in its JSON form
        bool typed = false; // the request reached the engine as a take's record
        std::optional<std::string> blueprint;
        std::optional<types::QueueTarget> target;
    };
    std::vector<Start> starts() const;
    int cancels(const std::string& job) const;
    // Blocks until `n` jobs started (bounded wait).
    bool wait_started(std::size_t n);

    std::optional<error::EngineProviderError> refuse_start;
    // A cancel ends the job with "job_cancelled".
    bool cancel_settles = true;
    std::map<std::string, std::string> blueprints;
    void set_live(const std::string& job, JobState state) {
        std::lock_guard lock(mutex_);
        live[job] = std::move(state);
    }

private:
    std::map<std::string, JobState> live;

public:
private:
    using Outcome = std::expected<std::optional<JobState>, error::EngineProviderError>;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Start> starts_;
    std::map<std::string, int> cancels_;
    std::map<std::string, std::optional<quarn_async::OneshotSender<Outcome>>> senders_;
    std::map<std::string, std::shared_ptr<quarn_async::OneshotReceiver<Outcome>>> receivers_;
};

// Holds the store's operations until opened, counting them.
class GatedStore final : public store::QueueStore {
public:
    explicit GatedStore(std::shared_ptr<store::QueueStore> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::expected<store::LoadedQueue, error::StoreError>> load() override;
    boost::asio::awaitable<std::expected<void, error::StoreError>>
    replace(store::QueueDocument document) override;
    void close_gate() { closed_ = true; }
    void open_gate();
    std::size_t waiting() const { return waiting_.load(); }
    // Writes fail as on a file system that turned read-only.
    std::atomic<bool> fail_replace{false};
    std::atomic<std::size_t> replaces{0};

private:
    boost::asio::awaitable<void> pass();
    std::shared_ptr<store::QueueStore> inner_;
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> waiting_{0};
    quarn_async::Notify opened_;
};

// Every snapshot a scheduler emitted, with a bounded wait for one that matches.
class SnapshotLog {
public:
    void attach(const scheduler::GenerationQueueScheduler& s);
    bool wait_for(const std::function<bool(const gq::QueueSnapshot&)>& accept,
                  std::chrono::seconds limit = std::chrono::seconds(10));
    std::size_t count() const;
    gq::QueueSnapshot last() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<gq::QueueSnapshot> all_;
};

using quarn_test::TempDir;

Value request(std::string prompt, std::string preset = "turbo-validated");
std::string read_text(const fs::path& p);
void write_text(const fs::path& p, std::string_view text);

// A scheduler over a file store in a folder, with a fixed clock and counted ids.
struct Fixture {
    // `find_take` answers the scheduler's question at start for the takes left running.
    explicit Fixture(fs::path dir, types::FindTake find_take = {});
    // Declared first: the store and the scheduler are built over them.
    std::shared_ptr<std::atomic<std::int64_t>> now =
        std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
    std::shared_ptr<std::atomic<int>> next_id = std::make_shared<std::atomic<int>>(0);
    fs::path file;
    std::shared_ptr<TestRules> rules = std::make_shared<TestRules>();
    std::shared_ptr<store::FileQueueStore> file_store;
    std::shared_ptr<GatedStore> store;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    ManualSleep timer;
    scheduler::GenerationQueueScheduler scheduler;
    SnapshotLog log;
};

} // namespace quarn_queue::testing
