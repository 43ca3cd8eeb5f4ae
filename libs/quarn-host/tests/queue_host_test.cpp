// The Core host's generation queue: readiness after the boot, the document recovered at start,
// snapshots on the event bus, engine-change holds, and the registry told of plug-in changes.
#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/queue_rules.hpp"

#include "quarn_host_test/support.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace queue_host_test {

namespace {

using namespace quarn_core::host::testing;
using quarn_core::host::queue_host::CoreQueueHost;

class QueueHostTest : public HostFixture {
protected:
    std::shared_ptr<CoreQueueHost> build(const std::shared_ptr<quarn_core::host::CoreHost>& host) {
        return CoreQueueHost::build(data(), host->seams(), rt.executor(), bus);
    }
    void write_queue(std::string_view text) {
        fs::create_directories(data());
        std::ofstream(data() / "generation-queue.json", std::ios::trunc) << text;
    }
    quarn_core::events::EventBus bus;
};

TEST_F(QueueHostTest, ReadyWaitsForTheBootThenRecoversOnceForEveryCaller) {
    write_queue("{ not json");
    auto host = make_host();
    auto queue = build(host);
    auto events = bus.subscribe();
    EXPECT_FALSE(queue->snapshot());
    std::atomic<int> done{0};
    std::vector<std::expected<void, std::string>> outcomes(2);
    std::thread a([&] {
        outcomes[0] = rt.sync([&] { return queue->ready(); });
        ++done;
    });
    std::thread b([&] {
        outcomes[1] = rt.sync([&] { return queue->ready(); });
        ++done;
    });
    EXPECT_EQ(done.load(), 0);
    queue->mark_runtime_ready();
    a.join();
    b.join();
    EXPECT_TRUE(outcomes[0] && outcomes[1]);
    auto doc = queue->snapshot();
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->paused);
    EXPECT_EQ(doc->pause_reason, "Queue data was corrupt; recovery is paused.");
    auto event = events.try_receive();
    ASSERT_TRUE(event);
    auto* got = std::get_if<quarn_core::events::EventPtr>(&*event);
    ASSERT_TRUE(got);
    const auto& published = (*got)->event();
    EXPECT_EQ(published.channel, "queue:snapshot");
    EXPECT_EQ(published.payload.at("pauseReason"), "Queue data was corrupt; recovery is paused.");
    EXPECT_EQ(published.payload.at("version"), 1);
    EXPECT_TRUE(queue->coordinator());
    ASSERT_TRUE(rt.sync([&] { return queue->shutdown(); }));
    stop_host(host);
}

TEST_F(QueueHostTest, EngineChangeHoldsFollowTheRuleAndStopAdmission) {
    auto host = make_host();
    auto queue = build(host);
    queue->mark_runtime_ready();
    ASSERT_TRUE(rt.sync([&] { return queue->ready(); }));
    {
        quarn_core::wiring::host::RefusalRule rule =
            &quarn_core::host::queue_rules::engine_change_refusal;
        auto hold = rt.sync([&] { return queue->admission_hold(rule); });
        ASSERT_TRUE(hold) << hold.error();
        auto admission = rt.sync([&] { return queue->scheduler().acquire_admission(); });
        ASSERT_FALSE(admission);
        EXPECT_EQ(admission.error().display(),
                  "generation admission is paused for an engine change");
    }
    auto admission = rt.sync([&] { return queue->scheduler().acquire_admission(); });
    EXPECT_TRUE(admission);
    quarn_core::wiring::host::RefusalRule no = [](const auto&, bool) {
        return std::optional<std::string>("not now");
    };
    admission->release();
    auto refused = rt.sync([&] { return queue->admission_hold(no); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not now");
    ASSERT_TRUE(rt.sync([&] { return queue->shutdown(); }));
    stop_host(host);
}

TEST_F(QueueHostTest, AnEngineChangeWaitsForReadinessAndEveryStateIsPublished) {
    auto host = make_host();
    auto queue = build(host);
    auto events = bus.subscribe();
    const auto coordinator = *queue->coordinator();
    std::atomic<bool> done{false};
    std::optional<std::expected<quarn_sidecar::coordinator::ResourceRelease,
                                quarn_sidecar::coordinator::ResourceError>>
        began;
    std::thread change([&] {
        began.emplace(rt.sync([&] { return coordinator.begin_engine_mutation(); }));
        done = true;
    });
    EXPECT_FALSE(done.load()) << "the stored queue is not loaded before the boot";
    queue->mark_runtime_ready();
    change.join();
    ASSERT_TRUE(began);
    auto& held = *began;
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(coordinator.generation_refusal(), "An engine change is in progress.");
    ASSERT_TRUE(rt.sync([&] { return held->release(); }));
    EXPECT_FALSE(coordinator.generation_refusal());

    // The first snapshot of the ready queue, then one state per change of the coordinator.
    std::vector<std::string> states;
    while (auto got = events.try_receive())
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&*got))
            if ((*e)->event().channel == "resource:state")
                states.emplace_back((*e)->event().payload.at("state").as_string());
    EXPECT_EQ(states, (std::vector<std::string>{"engine-mutation", "idle"}));
    ASSERT_TRUE(rt.sync([&] { return queue->shutdown(); }));
    stop_host(host);
}

TEST_F(QueueHostTest, TheCoordinatorDoesNotKeepTheQueueAlive) {
    auto host = make_host();
    auto queue = build(host);
    const auto coordinator = *queue->coordinator();
    std::weak_ptr<CoreQueueHost> gone = queue;
    queue.reset();
    // The answered wait's coroutine, which held the host, ends on the run time's thread after its
    // answer reached the waiter: released then, not necessarily before this line.
    EXPECT_TRUE(quarn_test::eventually([&] { return gone.expired(); }));
    auto held = rt.sync([&] { return coordinator.begin_engine_mutation(); });
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().display(), "the generation queue has shut down");
    stop_host(host);
}

TEST_F(QueueHostTest, TheRegistryIsToldOfPlugInChanges) {
    auto host = make_host();
    PackSpec old("vx.engine");
    old.kind = "engine";
    old.version = "1.0.0";
    old.executable = false;
    old.activate = false;
    install_pack(plugins(), old);
    PackSpec current = old;
    current.version = "1.1.0";
    current.activate = true;
    install_pack(plugins(), current);
    auto queue = build(host);
    auto versions = [&] {
        std::vector<std::string> out;
        for (const auto& e : queue->registry()->installed_engines())
            out.push_back(e.version);
        return out;
    };
    EXPECT_EQ(versions(), (std::vector<std::string>{"1.1.0"}));
    auto store = host->store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->paths().write_pointer("vx.engine", "1.0.0"));
    EXPECT_EQ(versions(), (std::vector<std::string>{"1.0.0"}));
    stop_host(host);
}

TEST_F(QueueHostTest, ShutdownBeforeTheQueueLoadedWritesNothing) {
    auto host = make_host();
    auto queue = build(host);
    ASSERT_TRUE(rt.sync([&] { return queue->shutdown(); }));
    EXPECT_FALSE(fs::exists(data() / "generation-queue.json"));
    stop_host(host);
}

// A Core stopped during its boot never marks the runtime ready: a caller still waiting for it
// (the engine progress relay holds the queue host while it waits) is answered by the shutdown.
TEST_F(QueueHostTest, ShutdownAnswersACallerStillWaitingForTheBoot) {
    auto host = make_host();
    auto queue = build(host);
    std::expected<void, std::string> waited;
    std::thread waiter([&, q = std::shared_ptr<CoreQueueHost>(queue)] {
        waited = rt.sync([q] { return q->ready(); });
    });
    ASSERT_TRUE(rt.sync([&] { return queue->shutdown(); }));
    waiter.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "channel closed");
    std::weak_ptr<CoreQueueHost> gone = queue;
    queue.reset();
    // The answered wait's coroutine, which held the host, ends on the run time's thread after its
    // answer reached the waiter: released then, not necessarily before this line.
    EXPECT_TRUE(quarn_test::eventually([&] { return gone.expired(); }));
    stop_host(host);
}

} // namespace

} // namespace queue_host_test
