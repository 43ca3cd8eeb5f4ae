#pragma once
// Pieces shared by the host tests: a data folder with a real plug-in store in which the fake
// sidecar is installed as packs, and doubles of the services of later subsystems that record
// what the runtime asked of them.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/engine_seams.hpp"
#include "quarn_core/host/training.hpp"
#include "quarn_hardware/host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarn_core::host::testing {

using namespace quarn_sidecar::testing;
namespace fs = std::filesystem;

// Calls made to the doubles, in order, across all of them.
class Calls {
public:
    void add(std::string call);
    std::vector<std::string> all() const;
    std::size_t count(std::string_view call) const;
    // Index of the first call equal to `call`, or npos.
    std::size_t index(std::string_view call) const;
    // Blocks until `count(call) >= n`, at most `limit` of real time; true when it is.
    bool wait_for(std::string_view call, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> calls_;
};

// A pack in the data folder's plug-in store whose "bin/fake" is the fake sidecar program.
struct PackSpec {
    explicit PackSpec(std::string id_) : id(std::move(id_)) {}
    PackSpec& kind_(std::string k) {
        kind = std::move(k);
        return *this;
    }
    PackSpec& host_min_(std::string v) {
        host_min = std::move(v);
        return *this;
    }
    PackSpec& no_executable() {
        executable = false;
        return *this;
    }
    PackSpec& args_(std::vector<std::string> a) {
        args = std::move(a);
        return *this;
    }
    PackSpec& protocol_(int p) {
        protocol = p;
        return *this;
    }
    PackSpec& inactive() {
        activate = false;
        return *this;
    }

    std::string id;
    std::string version = "1.0.0";
    std::string kind = "processor";
    std::string host_min = "0.1.0";
    bool executable = true;
    std::vector<std::string> args;
    std::optional<int> protocol; // an "engine" section with this protocolVersion
    bool activate = true;
};
void install_pack(const fs::path& plugins_root, const PackSpec& pack);

// The generation queue over "generation-queue.json" in a folder, with the host's shutdown rules.
class FakeQueue final : public wiring::host::QueueHost {
public:
    FakeQueue(fs::path dir, std::shared_ptr<Calls> calls) : dir_(std::move(dir)), calls_(calls) {}

    void mark_runtime_ready() override;
    boost::asio::awaitable<std::expected<void, std::string>> ready() override;
    std::optional<quarn_contract::generation_queue::QueueDocument> snapshot() const override;
    boost::asio::awaitable<std::expected<wiring::host::Lease, std::string>>
    admission_hold(wiring::host::RefusalRule refusal) override;
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override;
    std::optional<std::string> active_engine_id() const override;
    std::optional<quarn_sidecar::coordinator::ResourceCoordinator> coordinator() const override {
        return coord;
    }
    std::optional<quarn_sidecar::coordinator::ResourceCoordinator> coord;
    // Progress snapshots asked for by the engine progress relay.
    void progress_changed() const override { ++progress_changes; }
    mutable std::atomic<int> progress_changes{0};
    // What the runtime built this queue from.
    std::optional<wiring::host::EngineSeams> seams;

    fs::path file() const { return dir_ / "generation-queue.json"; }
    std::optional<std::string> fail_ready;
    std::function<void()> on_runtime_ready; // called with the runtime-ready signal
    std::optional<std::string> active_engine;
    std::atomic<bool> take_running{false};
    std::atomic<int> ready_calls{0}; // calls of ready() begun, answered or not
    std::atomic<int> holds{0};
    std::atomic<int> cancels{0};

private:
    fs::path dir_;
    std::shared_ptr<Calls> calls_;
    std::atomic<bool> runtime_ready_{false};
    mutable std::mutex mutex_;
    std::optional<quarn_contract::generation_queue::QueueDocument> doc_;
};

class FakeLink final : public vexlo::RunningLink {
public:
    FakeLink(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    std::uint16_t port() const override { return 4242; }
    boost::asio::awaitable<void> stop() override;

private:
    std::shared_ptr<Calls> calls_;
};

class FakeSibling final : public vexlo::SiblingSetup {
public:
    explicit FakeSibling(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    boost::asio::awaitable<std::expected<std::unique_ptr<vexlo::RunningLink>, std::string>>
    start_link() override;
    void sweep(const quarn_core::events::EventBus* bus) override {
        calls_->add(bus ? "sibling.sweep with bus" : "sibling.sweep");
    }
    std::optional<std::string> fail;

private:
    std::shared_ptr<Calls> calls_;
};

// The real training service, built by the runtime through the production factory; the test
// sees the service it built and may replace the community trainings service.
class TrainingBuilder {
public:
    explicit TrainingBuilder(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    options::TrainingFactory factory();

    training::ServiceParts parts;
    std::shared_ptr<training::TrainingService> built;

private:
    std::shared_ptr<Calls> calls_;
};

class FakeProcessors final : public seams::ProcessorHost, public seams::ProcessorStarter {
public:
    explicit FakeProcessors(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<seams::ProcessorHost>, std::string>>
    initialize(fs::path store_path, bool first_start) override;
    std::optional<std::string> mark_changing(std::string_view pack_id) override;
    void unmark(std::string_view pack_id) override;
    boost::asio::awaitable<void> cancel(std::string pack_id, std::string job_id) override;
    boost::asio::awaitable<std::expected<void, std::string>>
    schedule_analysis(std::string track_id) override;
    boost::asio::awaitable<void> cancel_track(std::string track_id) override;
    std::expected<std::optional<DetectedTrackFacts>, std::string>
    detected_facts_for_track(std::string_view track_id) override;
    std::expected<std::map<std::string, DetectedTrackFacts>, std::string>
    detected_facts_by_track() override;
    std::expected<std::vector<ProcessorResultRecord>, std::string>
    results(std::string_view track_id) override;
    std::expected<std::vector<ProcessorJobView>, std::string> jobs() override;
    std::expected<quarn_contract::processors::ProcessorSettings, std::string>
    settings() const override;

    std::optional<std::string> fail;
    // What settings() answers; `broken` makes it fail too.
    quarn_contract::processors::ProcessorSettings stored_settings;
    std::expected<std::vector<quarn_contract::processors::ProcessorBenchmarkView>, std::string>
    benchmarks() override;
    // Records the call; answers false (nothing chosen) or the `broken` refusal, writes nothing.
    boost::asio::awaitable<std::expected<bool, std::string>>
    export_benchmark(std::string benchmark_id,
                     std::shared_ptr<const quarn_processors::host::HostSaveDialog> dialog) override;

    std::vector<quarn_contract::processors::ProcessorBenchmarkView> stored_benchmarks;
    // What the track queries answer; `broken` makes every one of them fail.
    std::map<std::string, DetectedTrackFacts> facts;
    std::map<std::string, std::vector<ProcessorResultRecord>> stored_results;
    std::vector<ProcessorJobView> stored_jobs;
    bool broken = false;
    std::optional<std::string> running_job; // on any pack
    std::vector<std::string> marked;
    std::optional<bool> first_start;
    std::weak_ptr<FakeProcessors> self;

private:
    std::shared_ptr<Calls> calls_;
};

class FakeStems final : public seams::StemService, public seams::StemStarter {
public:
    explicit FakeStems(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    boost::asio::awaitable<std::shared_ptr<seams::StemService>>
    initialize(fs::path store_path) override;
    void spawn_refresh(slots::Slot<seams::StemService>) override { calls_->add("stems.refresh"); }
    void clear_providers() override { calls_->add("stems.clear"); }
    void mark_changing(std::string_view id) override;
    void unmark(std::string_view id) override;
    bool job_running_on(std::string_view id) const override;
    boost::asio::awaitable<void> cancel_track_stem_work(std::string track_id) override;
    boost::asio::awaitable<std::expected<quarn_contract::stems::TrackStemsView, std::string>>
    track_stems(std::string track_id) override;
    boost::asio::awaitable<std::expected<fs::path, std::string>>
    resolve_file(std::string track_id, std::string set_id, std::string role) override;

    std::atomic<int> busy_polls{0}; // answers "running" this many more times
    // Stem sets per track; a track in `failing` fails its listing.
    std::map<std::string, std::size_t> sets;
    std::set<std::string> failing;
    // Stem files by "track/set/role"; the roles the fake knows are "vocals", "drums", "bass" and
    // "other".
    std::map<std::string, fs::path> files;
    std::vector<std::string> marked;
    std::weak_ptr<FakeStems> self;

private:
    std::shared_ptr<Calls> calls_;
    mutable std::mutex mutex_;
};

class FakeAnalysis final : public seams::TrackAnalysisService {
public:
    explicit FakeAnalysis(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    boost::asio::awaitable<void> shutdown() override;
    boost::asio::awaitable<Outcome> ensure(quarn_library::store::TrackRecord record) override;
    void schedule(quarn_library::store::TrackRecord record, FollowUp) override;
    boost::asio::awaitable<void> cancel_jobs(std::string id) override;
    void release(std::string_view) override {}

private:
    std::shared_ptr<Calls> calls_;
};

// The engine progress relay: records binding the queue and keeps the first provider offered.
class RecordingRelay final : public seams::ProgressRelay {
public:
    explicit RecordingRelay(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    // Observes every sidecar's error output and keeps the lines.
    void install(quarn_sidecar::stderr_observer::StderrObserverSlot& slot) override {
        calls_->add("relay.install");
        slot.install([this](std::string_view id)
                         -> std::optional<quarn_sidecar::stderr_observer::LineObserver> {
            return [this, pack = std::string(id)](const std::string& line) {
                {
                    std::lock_guard lock(mutex_);
                    lines.push_back(pack + ": " + line);
                }
                line_seen_.notify_all();
            };
        });
    }
    std::vector<std::string> seen_lines() {
        std::lock_guard lock(mutex_);
        return lines;
    }
    // Blocks until `n` lines are seen, at most `limit` of real time; the lines seen by then.
    std::vector<std::string> wait_for_lines(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        line_seen_.wait_for(lock, limit, [&] { return lines.size() >= n; });
        return lines;
    }
    void bind_provider(std::weak_ptr<const quarn_engine_api::provider::EngineProvider> p) override {
        std::lock_guard lock(mutex_);
        ++offers;
        if (!bound_once) {
            bound_once = true;
            provider = std::move(p);
        }
    }
    boost::asio::awaitable<void>
    bind_queue(std::shared_ptr<quarn_core::wiring::host::QueueHost> q) override {
        auto ready = co_await q->ready();
        if (ready) calls_->add("relay.bound");
    }

    std::mutex mutex_;
    std::vector<std::string> lines;
    int offers = 0;
    bool bound_once = false;
    std::weak_ptr<const quarn_engine_api::provider::EngineProvider> provider;

private:
    std::shared_ptr<Calls> calls_;
    std::condition_variable line_seen_;
};

// A Linux machine of 16 GiB and 8 cores whose graphics tools are a `GraphicsTools`.
class TestMachine final : public quarn_hardware::host::Host {
public:
    std::string_view platform() const override { return "linux"; }
    std::string_view arch() const override { return "x64"; }
    std::optional<std::string> env(std::string_view) const override { return std::nullopt; }
    bool exists(const std::filesystem::path&) const override { return false; }
    std::uint64_t total_memory_bytes() const override { return 17179869184; }
    std::optional<std::string> cpu_model() const override { return "cpu"; }
    std::size_t logical_cores() const override { return 8; }
};

// Graphics tools that find no device, or only the cards of the nvidia-smi listing they are given.
class GraphicsTools final : public quarn_hardware::host::Runner {
public:
    explicit GraphicsTools(std::optional<std::string> nvidia = std::nullopt)
        : nvidia_(std::move(nvidia)) {}
    boost::asio::awaitable<std::optional<std::string>>
    run(std::string program, std::vector<std::string>) const override {
        ++runs;
        if (program != "nvidia-smi") co_return std::nullopt;
        co_return nvidia_;
    }
    mutable std::atomic<int> runs{0};

private:
    std::optional<std::string> nvidia_;
};

// A data folder, a run time and the doubles, wired into host options.
class HostFixture : public ::testing::Test {
protected:
    HostFixture();
    ~HostFixture() override;

    fs::path data() const { return dir / "data"; }
    fs::path plugins() const { return data() / "plugins"; }
    options::HostOptions options(bool with_services = true);
    std::shared_ptr<CoreHost> make_host(bool with_services = true);
    std::shared_ptr<process::EngineRuntime> make_runtime(bool with_services = true);
    // Stops every sidecar of the host before the run time goes.
    void stop_host(const std::shared_ptr<CoreHost>& host);
    // Builds a runtime from `o`, calls `bind` on it (a service starter binds itself to its host
    // there), boots it, checks with `started` that the service was built, shuts the runtime down
    // and lets go of it and of the queue double, which the runtime alone owns from there as it
    // owns a real queue. What is left of the host: only a service that holds it keeps it alive.
    std::weak_ptr<CoreHost> boot_and_drop(options::HostOptions o,
                                          const std::function<void(process::EngineRuntime&)>& bind,
                                          const std::function<bool(CoreHost&)>& started);

    TempDir dir;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::shared_ptr<FakeQueue> queue;
    std::shared_ptr<FakeSibling> sibling = std::make_shared<FakeSibling>(calls);
    std::shared_ptr<TrainingBuilder> training = std::make_shared<TrainingBuilder>(calls);
    std::shared_ptr<FakeProcessors> processors = std::make_shared<FakeProcessors>(calls);
    std::shared_ptr<FakeStems> stems = std::make_shared<FakeStems>(calls);
    std::shared_ptr<FakeAnalysis> analysis = std::make_shared<FakeAnalysis>(calls);
    std::vector<std::shared_ptr<CoreHost>> hosts;
    // Shut down at the end of each test (a second shutdown does nothing).
    std::vector<std::shared_ptr<process::EngineRuntime>> runtimes;
    TestRuntime rt;
};

} // namespace quarn_core::host::testing
