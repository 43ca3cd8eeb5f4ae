#pragma once
// What the processor scheduler tests share: the seams for providers, tracks and the idle gate,
// and the fixture that runs the fake processor as a real child process with the store on disk and
// real audio files hashed from disk, polling often so that jobs finish quickly.
#include "fake_processor.hpp"

#include "quarn_processors/scheduler.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

namespace scheduler_test {

using namespace quarn_processors;
using namespace quarn_processors::testing;
using benchmark::ProcessorInput;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_contract::sdk_types::ProcessorErrorV1;
using quarn_test::eventually;
using scheduler::ProcessorScheduler;
using selection::ProcessorProvider;
using store::ProcessorJob;
using store::ProcessorStore;

inline constexpr auto kBpm = ProcessorAnalysisCapability::BpmDetect;
inline constexpr auto kKey = ProcessorAnalysisCapability::KeyDetect;

class TestDeps final : public scheduler::ProcessorSchedulerDeps {
public:
    explicit TestDeps(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport)
        : transport_(std::move(transport)) {}

    std::optional<ProcessorProvider> provider(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        auto it = providers_.find(std::string(id));
        if (it == providers_.end()) return std::nullopt;
        return it->second;
    }
    boost::asio::awaitable<std::optional<ProcessorInput>> input(std::string track) const override {
        std::lock_guard lock(mutex_);
        auto it = inputs_.find(track);
        if (it == inputs_.end()) co_return std::nullopt;
        co_return it->second;
    }
    std::shared_ptr<client::ProcessorClient> client(std::string_view id) const override {
        return std::make_shared<client::ProcessorSidecarClient>(
            quarn_sidecar::transport::BoundTransport(std::string(id), transport_), bounds);
    }
    boost::asio::awaitable<bool> may_run() const override {
        ++gate_asks;
        co_return gate.load();
    }
    std::int64_t now() const override { return date_now() + clock_offset.load(); }
    boost::asio::awaitable<void> sleep(std::uint64_t ms) const override {
        if (ms > 0) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                hook = on_poll_wait;
            }
            if (hook) hook();
        }
        auto base = ProcessorSchedulerDeps::sleep(ms);
        co_await std::move(base);
    }

    void set_provider(ProcessorProvider p) {
        std::lock_guard lock(mutex_);
        providers_[p.id] = std::move(p);
    }
    void set_input(ProcessorInput i) {
        std::lock_guard lock(mutex_);
        inputs_[i.track_id] = std::move(i);
    }
    void set_poll_hook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_poll_wait = std::move(hook);
    }

    std::atomic<bool> gate{true};
    mutable std::atomic<int> gate_asks{0};
    std::atomic<std::int64_t> clock_offset{0};
    client::SidecarBounds bounds;

private:
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
    mutable std::mutex mutex_;
    std::map<std::string, ProcessorProvider> providers_;
    std::map<std::string, ProcessorInput> inputs_;
    std::function<void()> on_poll_wait;
};

class SchedulerTest : public ::testing::Test {
protected:
    SchedulerTest() {
        deps->bounds.request_timeout = std::chrono::milliseconds(500);
        scheduler::SchedulerTiming timing;
        timing.poll_ms = 5;
        timing.gate_retry = std::chrono::milliseconds(20);
        sched.emplace(rt.executor(), ProcessorStore(dir / "processor-jobs.json"), deps, timing);
    }
    ~SchedulerTest() override {
        fakes.stop();
        rt.shutdown();
    }

    // A provider "id" at version 1.0.0, running as the fake processor in `mode`.
    void provider(const std::string& id, const std::string& mode,
                  std::vector<ProcessorAnalysisCapability> caps = {kBpm, kKey}) {
        fakes.start(id, mode);
        deps->set_provider(ProcessorProvider{id, "1.0.0", id, std::move(caps), {}, {}});
    }
    // A track whose audio is a real file on disk.
    fs::path track(const std::string& id, std::string format = "wav") {
        const auto path = dir / (id + ".wav");
        quarn_test::write_file(path, "RIFF audio of " + id);
        deps->set_input(ProcessorInput{id, path.string(), std::move(format)});
        return path;
    }
    void defaults(const std::string& bpm, const std::string& key) {
        ASSERT_TRUE(rt.sync([&] { return sched->store().set_default("bpm-detect", bpm); }));
        ASSERT_TRUE(rt.sync([&] { return sched->store().set_default("key-detect", key); }));
    }
    void init() {
        auto r = rt.sync([&] { return sched->initialize(); });
        ASSERT_TRUE(r) << r.error().display();
    }
    void enqueue(const std::string& track_id) {
        auto r = rt.sync([&] { return sched->enqueue(track_id); });
        ASSERT_TRUE(r) << r.error().display();
    }
    std::vector<ProcessorJob> jobs() { return sched->store().jobs().value(); }
    std::vector<ProcessorJob> jobs_of(const std::string& track_id) {
        std::vector<ProcessorJob> out;
        for (auto& j : jobs())
            if (j.view.track_id == track_id) out.push_back(j);
        return out;
    }
    std::optional<ProcessorJob> job(const std::string& id) {
        for (auto& j : jobs())
            if (j.view.id == id) return j;
        return std::nullopt;
    }
    bool settled(const std::string& id) {
        auto j = job(id);
        return j && j->view.status != ProcessorJobStatus::Queued &&
               j->view.status != ProcessorJobStatus::Running;
    }
    ProcessorJob wait_settled(const std::string& id) {
        EXPECT_TRUE(eventually([&] { return settled(id); })) << id;
        return *job(id);
    }
    bool has_status(const std::string& id, ProcessorJobStatus status) {
        auto j = job(id);
        return j && j->view.status == status;
    }

    TempDir dir;
    TestRuntime rt;
    FakeProcessors fakes{dir.path(), rt};
    std::shared_ptr<TestDeps> deps = std::make_shared<TestDeps>(fakes.transport());
    std::optional<ProcessorScheduler> sched;
};

} // namespace scheduler_test
