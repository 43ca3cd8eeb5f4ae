// The Core side of analysis processors: the boot starts the real processor host through the
// starter, over the data folder's real plug-in store, and the idle rule reads the queue.
#include "quarn_host_test/support.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/processors.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quarn_core::host::testing::processors_test {
namespace {

using quarn_contract::sdk_types::ProcessorAnalysisCapability;

class ProcessorSeamsTest : public HostFixture {
protected:
    ProcessorSeamsTest() { queue = std::make_shared<FakeQueue>(dir / "queue", calls); }

    // A runtime whose processor starter is the real one, bound once the runtime exists.
    std::shared_ptr<process::EngineRuntime> runtime_with_processors() {
        auto o = options();
        o.services.processors = starter;
        auto made = process::EngineRuntime::build(std::move(o), quarn_core::events::EventBus(),
                                                  rt.executor());
        EXPECT_OK(made);
        hosts.push_back((*made)->host());
        runtimes.push_back(*made);
        starter->bind((*made)->host(), (*made)->queue());
        return *made;
    }

    std::shared_ptr<processors::Starter> starter =
        std::make_shared<processors::Starter>(rt.executor());
};

TEST_F(ProcessorSeamsTest, BootStartsTheProcessorHost) {
    // A processor pack declaring tempo detection, in the real plug-in store.
    const auto version_dir = plugins() / "vx.p.tempo" / "1.0.0";
    fs::create_directories(version_dir / "bin");
    std::ofstream(version_dir / "manifest.json")
        << R"({"id":"vx.p.tempo","name":"Tempo","version":"1.0.0","kind":"processor",)"
           R"("hostMinVersion":"0.1.0","platforms":["linux"],"capabilities":["bpm-detect"],)"
           R"("assets":[],"license":"MIT","author":{"name":"A"},"executable":{"bin":"bin/fake",)"
           R"("args":["--processor","ok"]}})";
    fs::create_symlink(quarn_sidecar::testing::fake_sidecar(), version_dir / "bin" / "fake");
    std::ofstream(plugins() / "vx.p.tempo" / "current.txt") << "1.0.0\n";

    auto runtime = runtime_with_processors();
    rt.sync([runtime] { return runtime->boot(); });
    auto seam = runtime->host()->processors->get();
    ASSERT_TRUE(seam);
    auto core = std::dynamic_pointer_cast<processors::CoreProcessors>(seam);
    ASSERT_TRUE(core);
    const auto settings = core->host()->settings().value();
    EXPECT_EQ(settings.defaults.at(ProcessorAnalysisCapability::BpmDetect), "vx.quarn.builtin.dsp");
    EXPECT_EQ(settings.defaults.at(ProcessorAnalysisCapability::KeyDetect), "vx.quarn.builtin.dsp");
    EXPECT_TRUE(fs::exists(data() / "processor-jobs.json"));
    const auto provider = core->host()->wiring().provider("vx.p.tempo");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->capabilities, std::vector{ProcessorAnalysisCapability::BpmDetect});
    EXPECT_EQ(settings.providers.front().id, "vx.p.tempo");
    EXPECT_EQ(settings.providers.size(), 5u); // the pack, then the four built-in providers
    // An unknown track has no input and no jobs.
    ASSERT_TRUE(rt.sync([&] { return seam->schedule_analysis("no-such-track"); }));
    EXPECT_TRUE(seam->jobs().value().empty());
    EXPECT_FALSE(seam->detected_facts_for_track("no-such-track").value());
    stop_host(runtime->host());
}

TEST_F(ProcessorSeamsTest, TheStartedProcessorHostLetsGoOfTheCore) {
    // The starter is among the Core host's services and the processor host it builds lives in
    // the host's slot: neither may keep the host alive once the runtime is dropped.
    auto o = options();
    o.services.processors = starter;
    const std::weak_ptr<CoreHost> host = boot_and_drop(
        std::move(o), [this](process::EngineRuntime& r) { starter->bind(r.host(), r.queue()); },
        [](CoreHost& h) {
            return std::dynamic_pointer_cast<processors::CoreProcessors>(h.processors->get()) !=
                   nullptr;
        });
    // A scheduling pass the boot started may still be reading the host.
    EXPECT_TRUE(quarn_test::eventually([&] { return host.expired(); }));
    // The starter outlives the host it was bound to: it starts nothing and says why.
    auto again =
        rt.sync([&] { return starter->initialize(data() / "processor-jobs.json", false); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "processor host not started: the Core has shut down");
}

TEST_F(ProcessorSeamsTest, AnUnboundStarterRefusesToStart) {
    processors::Starter unbound(rt.executor());
    auto made = rt.sync([&] { return unbound.initialize(data() / "processor-jobs.json", true); });
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "processor host is not bound to the Core");
}

TEST_F(ProcessorSeamsTest, BackgroundJobsWaitForAnIdleQueue) {
    queue->mark_runtime_ready();
    EXPECT_TRUE(rt.sync([&] { return processors::processors_may_run(*queue); }));

    auto pending = std::make_shared<FakeQueue>(dir / "pending", calls);
    fs::create_directories(dir / "pending");
    std::ofstream(pending->file())
        << R"({"version":2,"paused":true,"entries":[{"id":"e1","request":{},"status":"pending",)"
           R"("createdAt":1,"updatedAt":1}]})";
    pending->mark_runtime_ready();
    EXPECT_FALSE(rt.sync([&] { return processors::processors_may_run(*pending); }));

    auto done = std::make_shared<FakeQueue>(dir / "done", calls);
    fs::create_directories(dir / "done");
    std::ofstream(done->file())
        << R"({"version":2,"paused":false,"entries":[{"id":"e1","request":{},"status":"done",)"
           R"("createdAt":1,"updatedAt":1},{"id":"e2","request":{},"status":"interrupted",)"
           R"("createdAt":1,"updatedAt":1}]})";
    done->mark_runtime_ready();
    EXPECT_TRUE(rt.sync([&] { return processors::processors_may_run(*done); }));

    auto broken = std::make_shared<FakeQueue>(dir / "broken", calls);
    broken->fail_ready = "queue could not be read";
    broken->mark_runtime_ready();
    EXPECT_FALSE(rt.sync([&] { return processors::processors_may_run(*broken); }));
}

} // namespace
} // namespace quarn_core::host::testing::processors_test
