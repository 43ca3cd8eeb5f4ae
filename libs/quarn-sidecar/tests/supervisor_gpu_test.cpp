// The supervisor's fallback from the graphics processor to the CPU with real fake sidecars: a
// fault at start-up or while running relaunches on the CPU, and a success is recorded once.
#include "supervisor_support.hpp"

#include <gtest/gtest.h>

namespace supervisor_test {
namespace {

TEST_F(SupervisorTest, TakeDoneRecordsGpuSuccessOnlyWhereTheFallbackApplies) {
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    sup->note_take_done(pack.id);
    sup->note_take_done("vx.unknown");
    EXPECT_EQ(store->gets() + store->sets(), 0u); // Linux: the record is never touched
}

TEST_F(SupervisorTest, GpuFaultAtStartupRelaunchesOnTheCpu) {
    make("darwin", "arm64");
    {
        auto r = start(pack.manifest({"--gpu-fault"}));
        ASSERT_OK(r);
    }
    EXPECT_TRUE(sup->get(pack.id)->state()->instance.cpu_fallback);
    const auto warned = log->with_message("engine GPU backend failed; relaunching on the CPU");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("phase").as_string(), "startup");
    EXPECT_EQ(warned[0].fields.at("exit").as_string(), "exit code 1");
    EXPECT_NE(std::string(warned[0].fields.at("stderr").as_string()).find("ggml_metal_init: error"),
              std::string::npos);
    const auto started = log->with_message("sidecar started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields.at("compute").as_string(), "cpu (GPU fallback)");
    const auto record = store->get(pack.id, pack.version);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mode, gpu_fallback::ComputeMode::Cpu);
    EXPECT_EQ(record->reason, "exit code 1");

    // The next start goes straight to the CPU; a finished take records nothing.
    stop(pack.id);
    {
        auto r = start(pack.manifest({"--gpu-fault"}));
        ASSERT_OK(r);
    }
    EXPECT_EQ(log->count("engine GPU backend failed; relaunching on the CPU"), 1u);
    EXPECT_TRUE(sup->get(pack.id)->state()->instance.cpu_fallback);
    const auto sets = store->sets();
    sup->note_take_done(pack.id);
    EXPECT_EQ(store->sets(), sets);
}

TEST_F(SupervisorTest, GpuFaultWhileRunningRelaunchesOnTheCpu) {
    make("darwin", "arm64");
    {
        auto r = start(pack.manifest({"--gpu-fault-after", "20"}));
        ASSERT_OK(r);
    }
    ASSERT_TRUE(log->wait_for("sidecar restarted"));
    const auto warned = log->with_message("engine GPU backend failed; relaunching on the CPU");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields.at("phase").as_string(), "running");
    EXPECT_EQ(warned[0].fields.at("exit").as_string(), "signal SIGABRT");
    EXPECT_NE(std::string(warned[0].fields.at("stderr").as_string()).find("Metal"),
              std::string::npos);
    EXPECT_EQ(log->with_message("sidecar restarted")[0].fields.at("compute").as_string(),
              "cpu (GPU fallback)");
    ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
    EXPECT_EQ(seen()[1], (SidecarLifecycleEvent{pack.id, Kind::Restarted, true}));
    EXPECT_TRUE(sup->get(pack.id)->state()->instance.cpu_fallback);
}

TEST_F(SupervisorTest, GpuSuccessIsRecordedOnceAndStays) {
    make("darwin", "arm64");
    {
        auto r = start(pack.manifest());
        ASSERT_OK(r);
    }
    sup->note_take_done(pack.id);
    const auto record = store->get(pack.id, pack.version);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mode, gpu_fallback::ComputeMode::Gpu);
    EXPECT_FALSE(record->reason);
    const auto sets = store->sets();
    sup->note_take_done(pack.id);
    EXPECT_EQ(store->sets(), sets);
}

} // namespace
} // namespace supervisor_test
