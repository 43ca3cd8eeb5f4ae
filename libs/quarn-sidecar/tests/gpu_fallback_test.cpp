// The GPU-to-CPU fallback record: when it applies, the decisions over a store, the GPU-fault
// judgement, and the "engine-compute.json" document.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/gpu_fallback.hpp"

#include "quarn_test/blocked_write.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace gpu_fallback_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::gpu_fallback;
using namespace quarn_sidecar::testing;
using quarn_sdk::sidecar::SidecarManifest;

SidecarManifest engine(std::string bin = "bin/engine", std::string kind = "engine") {
    quarn_sdk::manifest::ExecutableSpec spec;
    spec.bin = std::move(bin);
    return SidecarManifest{"vx.test.engine", "1.0.0", std::move(kind), spec};
}

TEST(FallbackAppliesTest, OnlyNativeEnginesOnMacs) {
    auto scripted_on_mac = engine("bin/engine");
    quarn_sdk::platform::ExecutableOverride mac;
    mac.platforms = {"darwin-arm64"};
    mac.bin = "mac/server.mjs";
    scripted_on_mac.executable->platforms = std::vector{mac};
    SidecarManifest none{"vx.x", "1.0.0", "engine", std::nullopt};
    struct Case {
        const char* name;
        SidecarManifest manifest;
        std::string os;
        bool applies;
    };
    const std::vector<Case> cases{
        {"native engine on a Mac", engine(), "darwin", true},
        {"Linux", engine(), "linux", false},
        {"Windows", engine(), "win32", false},
        {"not an engine", engine("bin/engine", "processor"), "darwin", false},
        {"no executable", none, "darwin", false},
        {"script engine", engine("server.js"), "darwin", false},
        {"script only on this Mac", scripted_on_mac, "darwin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fallback_applies(c.manifest, c.os, "arm64"), c.applies) << c.name;
    EXPECT_TRUE(fallback_applies(scripted_on_mac, "darwin", "x64"));
}

TEST(GpuFaultTest, DescribedAndJudged) {
    struct Case {
        EngineExit exit;
        std::string described;
        bool fault;
    };
    const std::vector<Case> cases{
        {{std::nullopt, "SIGSEGV", ""}, "signal SIGSEGV", true},
        {{std::nullopt, "SIGABRT", ""}, "signal SIGABRT", true},
        {{std::nullopt, "SIGBUS", ""}, "signal SIGBUS", true},
        {{std::nullopt, "SIGFPE", ""}, "signal SIGFPE", true},
        {{std::nullopt, "SIGILL", ""}, "signal SIGILL", true},
        {{std::nullopt, "SIGTRAP", ""}, "signal SIGTRAP", true},
        {{std::nullopt, "SIGKILL", "ggml_metal: error"}, "signal SIGKILL", false},
        {{1, std::nullopt, "ggml_metal_init_x: error: no device"}, "exit code 1", true},
        {{1, std::nullopt, "GGML_METAL: ERROR"}, "exit code 1", true},
        {{1, std::nullopt, "we failed to load the Metal library"}, "exit code 1", true},
        {{1, std::nullopt, "failed to\nload Metal"}, "exit code 1", false},
        {{2, std::nullopt, "MTL5 device cannot run this kernel"}, "exit code 2", true},
        {{2, std::nullopt, "MTLx cannot run"}, "exit code 2", false},
        {{2, std::nullopt, "failed to create MTLBuffer"}, "exit code 2", true},
        {{0, std::nullopt, "ggml_metal_init: error"}, "exit code 0", false},
        {{134, std::nullopt, "Abort trap"}, "exit code 134", false},
        {{-1, std::nullopt, "ggml_metal: error"}, "exit code -1", true},
        {{std::nullopt, std::nullopt, "ggml_metal: error"}, "exit code null", false},
        {{1, "SIGSEGV", ""}, "signal SIGSEGV", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_exit(c.exit), c.described) << c.exit.stderr_tail;
        EXPECT_EQ(exit_suggests_gpu_fault(c.exit), c.fault)
            << c.described << " " << c.exit.stderr_tail;
    }
}

TEST(GpuFallbackTest, NothingIsReadOrWrittenWhereItDoesNotApply) {
    auto store = std::make_shared<MemoryComputeStore>();
    GpuFallback linux_host("linux", "x64", store);
    const auto m = engine();
    EXPECT_FALSE(linux_host.launches_on_cpu(m));
    EXPECT_FALSE(linux_host.compute_notice(m));
    EXPECT_FALSE(linux_host.consider(m, false, {std::nullopt, "SIGSEGV", ""}));
    EXPECT_FALSE(linux_host.forget(m));
    linux_host.record_gpu_success(m);
    EXPECT_EQ(store->gets() + store->sets(), 0u);
}

TEST(GpuFallbackTest, LifeOfARecordOnAMac) {
    auto store = std::make_shared<MemoryComputeStore>();
    GpuFallback mac("darwin", "arm64", store, {}, [] { return std::int64_t{1741064767089}; });
    const auto m = engine();
    const EngineExit segv{std::nullopt, "SIGSEGV", ""};

    EXPECT_FALSE(mac.launches_on_cpu(m));
    EXPECT_FALSE(mac.consider(m, true, segv)); // already on the CPU: no record
    EXPECT_FALSE(store->get(m.id, m.version));
    EXPECT_FALSE(mac.consider(m, false, {0, std::nullopt, ""}));
    EXPECT_TRUE(mac.consider(m, false, segv));
    EXPECT_EQ(store->get(m.id, m.version),
              (ComputeRecord{ComputeMode::Cpu, "2025-03-04T05:06:07.089Z", "signal SIGSEGV"}));
    EXPECT_TRUE(mac.launches_on_cpu(m));
    EXPECT_EQ(mac.compute_notice(m),
              "GPU not supported on this Mac, generating on the CPU (slower).");
    EXPECT_FALSE(mac.consider(m, false, segv)); // never replaced
    mac.record_gpu_success(m);                  // an existing record stays
    EXPECT_EQ(store->get(m.id, m.version)->mode, ComputeMode::Cpu);

    EXPECT_TRUE(mac.forget(m));
    EXPECT_FALSE(store->get(m.id, m.version));
    EXPECT_FALSE(mac.forget(m));

    mac.record_gpu_success(m);
    EXPECT_EQ(store->get(m.id, m.version),
              (ComputeRecord{ComputeMode::Gpu, "2025-03-04T05:06:07.089Z", std::nullopt}));
    EXPECT_FALSE(mac.compute_notice(m));
    EXPECT_FALSE(mac.consider(m, false, {std::nullopt, "SIGBUS", ""}));
    EXPECT_FALSE(mac.forget(m));
    EXPECT_EQ(store->get(m.id, m.version)->mode, ComputeMode::Gpu);

    // A new version of the pack starts without a record.
    auto next = m;
    next.version = "1.1.0";
    EXPECT_FALSE(mac.launches_on_cpu(next));
}

TEST(GpuFallbackTest, SaveFailureIsLoggedAndTheDecisionStands) {
    auto store = std::make_shared<MemoryComputeStore>();
    auto log = std::make_shared<RecordingLog>();
    GpuFallback mac("darwin", "arm64", store, log::Log(log));
    store->fail_sets(std::make_error_code(std::errc::read_only_file_system));
    EXPECT_TRUE(mac.consider(engine(), false, {std::nullopt, "SIGILL", ""}));
    const auto errors = log->with_message("engine compute record could not be saved");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].fields.at("id").as_string(), "vx.test.engine");
    EXPECT_EQ(errors[0].fields.at("version").as_string(), "1.0.0");
    EXPECT_EQ(errors[0].fields.at("error").as_string(), "Read-only file system");
    EXPECT_FALSE(mac.launches_on_cpu(engine())); // nothing was saved: the next launch decides again
}

TEST(MachineKeyTest, JoinsThePartsUnescaped) {
    const quarn_sdk::platform::HostPlatform mac("darwin", "arm64");
    EXPECT_EQ(machine_key(mac, "Apple M2|Pro", 17179869184),
              "darwin-arm64|Apple M2|Pro|17179869184");
    EXPECT_EQ(machine_key(mac, std::nullopt, 1), "darwin-arm64|cpu|1");
}

constexpr std::string_view kMachine = "darwin-arm64|Apple M2|17179869184";

TEST(ComputeDocumentTest, WrittenForm) {
    EXPECT_EQ(write_compute_document(kMachine, {}),
              "{\n  \"version\": 1,\n  \"machine\": \"darwin-arm64|Apple M2|17179869184\",\n"
              "  \"engines\": {}\n}\n");
    const ComputeEntries entries{
        {"a@1", ComputeRecord{ComputeMode::Cpu, "T1", "signal SIGSEGV"}},
        {"b@2", ComputeRecord{ComputeMode::Gpu, "T2", std::nullopt}},
        {"c@3", quarn_json::Value(42)},
    };
    EXPECT_EQ(write_compute_document(kMachine, entries),
              "{\n  \"version\": 1,\n  \"machine\": \"darwin-arm64|Apple M2|17179869184\",\n"
              "  \"engines\": {\n"
              "    \"a@1\": {\n      \"mode\": \"cpu\",\n      \"at\": \"T1\",\n      \"reason\": "
              "\"signal SIGSEGV\"\n    },\n"
              "    \"b@2\": {\n      \"mode\": \"gpu\",\n      \"at\": \"T2\"\n    },\n"
              "    \"c@3\": 42\n  }\n}\n");
}

TEST(ComputeDocumentTest, ReadRules) {
    const std::string machine = "\"machine\":\"" + std::string(kMachine) + "\"";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> keys; // in order
        std::vector<bool> records;     // which keys read as records
    };
    const std::vector<Case> cases{
        {"record and kept entries",
         "{\"version\":1," + machine +
             ",\"engines\":{\"a@1\":{\"mode\":\"cpu\",\"at\":\"T\",\"reason\":null,\"x\":1},"
             "\"b@1\":[\"gpu\",\"T\"],\"c@1\":[\"cpu\",\"T\",\"why\"],\"d@1\":{\"mode\":\"GPU\","
             "\"at\":\"T\"},"
             "\"e@1\":{\"mode\":\"cpu\"},\"f@1\":{\"mode\":\"cpu\",\"at\":\"T\",\"mode\":\"gpu\"},"
             "\"g@1\":7}}",
         {"a@1", "b@1", "c@1", "d@1", "e@1", "f@1", "g@1"},
         {true, true, true, false, false, false, false}},
        {"version 1.0 counts",
         "{\"version\":1.0," + machine + ",\"engines\":{\"a@1\":[\"cpu\",\"T\"]}}",
         {"a@1"},
         {true}},
        {"later duplicate wins in the earlier place",
         "{\"version\":1," + machine +
             ",\"engines\":{\"a@1\":[\"cpu\",\"T\"],\"b@1\":[\"cpu\",\"T\"],\"a@1\":[\"gpu\",\"U\"]"
             "}}",
         {"a@1", "b@1"},
         {true, true}},
        {"other members ignored",
         "{\"note\":[1],\"version\":1," + machine + ",\"engines\":{}}",
         {},
         {}},
        {"version 2",
         "{\"version\":2," + machine + ",\"engines\":{\"a@1\":[\"cpu\",\"T\"]}}",
         {},
         {}},
        {"version as text",
         "{\"version\":\"1\"," + machine + ",\"engines\":{\"a@1\":[\"cpu\",\"T\"]}}",
         {},
         {}},
        {"other machine",
         "{\"version\":1,\"machine\":\"x\",\"engines\":{\"a@1\":[\"cpu\",\"T\"]}}",
         {},
         {}},
        {"no engines", "{\"version\":1," + machine + "}", {}, {}},
        {"engines not an object", "{\"version\":1," + machine + ",\"engines\":[]}", {}, {}},
        {"member twice",
         "{\"version\":1,\"version\":1," + machine + ",\"engines\":{\"a@1\":[\"cpu\",\"T\"]}}",
         {},
         {}},
        {"not JSON", "{\"version\":1,", {}, {}},
        {"empty", "", {}, {}},
    };
    for (const auto& c : cases) {
        const auto entries = read_compute_document(c.text, kMachine);
        std::vector<std::string> keys;
        std::vector<bool> records;
        for (const auto& [key, entry] : entries) {
            keys.push_back(key);
            records.push_back(std::holds_alternative<ComputeRecord>(entry));
        }
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_EQ(records, c.records) << c.name;
    }
    const auto dup =
        read_compute_document("{\"version\":1," + machine +
                                  ",\"engines\":{\"a@1\":[\"cpu\",\"T\"],\"a@1\":[\"gpu\",\"U\"]}}",
                              kMachine);
    EXPECT_EQ(std::get<ComputeRecord>(dup[0].second),
              (ComputeRecord{ComputeMode::Gpu, "U", std::nullopt}));
}

class FileComputeStoreTest : public ::testing::Test {
protected:
    fs::path path() const { return dir / "data" / "engine-compute.json"; }
    TempDir dir;
};

TEST_F(FileComputeStoreTest, SetReplacesTheDocumentAndKeepsSixteen) {
    FileComputeStore store(path(), std::string(kMachine));
    EXPECT_FALSE(store.get("vx.a", "1"));
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(store.set("vx.e" + std::to_string(i), "1",
                              ComputeRecord{ComputeMode::Cpu, "T", "signal SIGSEGV"}));
    }
    EXPECT_FALSE(store.get("vx.e0", "1")); // the oldest was dropped
    EXPECT_TRUE(store.get("vx.e16", "1"));
    auto entries = read_compute_document(read_text(path()), kMachine);
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_EQ(entries.front().first, "vx.e1@1");

    // Writing an existing key moves it to the end; removing takes it out.
    ASSERT_TRUE(store.set("vx.e1", "1", ComputeRecord{ComputeMode::Gpu, "U", std::nullopt}));
    entries = read_compute_document(read_text(path()), kMachine);
    EXPECT_EQ(entries.back().first, "vx.e1@1");
    EXPECT_EQ(entries.front().first, "vx.e2@1");
    ASSERT_TRUE(store.set("vx.e1", "1", std::nullopt));
    EXPECT_FALSE(store.get("vx.e1", "1"));
    EXPECT_EQ(read_compute_document(read_text(path()), kMachine).size(), 15u);
}

TEST_F(FileComputeStoreTest, KeptEntriesSurviveUntilTheirKeyIsWritten) {
    fs::create_directories(path().parent_path());
    std::ofstream(path()) << "{\"version\":1,\"machine\":\"" << kMachine
                          << "\",\"engines\":{\"vx.k@1\":{\"mode\":\"GPU\",\"at\":\"T\"},"
                             "\"vx.r@1\":[\"cpu\",\"T\"]}}";
    FileComputeStore store(path(), std::string(kMachine));
    EXPECT_FALSE(store.get("vx.k", "1"));
    EXPECT_TRUE(store.get("vx.r", "1"));
    ASSERT_TRUE(store.set("vx.n", "1", ComputeRecord{ComputeMode::Gpu, "T", std::nullopt}));
    const std::string text = read_text(path());
    EXPECT_NE(text.find("\"vx.k@1\": {\n      \"mode\": \"GPU\""), std::string::npos) << text;
    ASSERT_TRUE(store.set("vx.k", "1", std::nullopt));
    EXPECT_EQ(read_text(path()).find("vx.k@1"), std::string::npos);
}

TEST_F(FileComputeStoreTest, ForeignDocumentIsReplacedByTheNextSet) {
    fs::create_directories(path().parent_path());
    std::ofstream(path()) << "{\"version\":1,\"machine\":\"darwin-arm64|Apple M1|8589934592\","
                             "\"engines\":{\"vx.a@1\":[\"cpu\",\"T\"]}}";
    FileComputeStore store(path(), std::string(kMachine));
    EXPECT_FALSE(store.get("vx.a", "1"));
    ASSERT_TRUE(store.set("vx.b", "1", ComputeRecord{ComputeMode::Cpu, "T", "exit code 1"}));
    const auto entries = read_compute_document(read_text(path()), kMachine);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "vx.b@1");
}

TEST_F(FileComputeStoreTest, UnreadableDocumentReadsAsEmpty) {
    fs::create_directories(path()); // a folder where the document should be
    FileComputeStore store(path(), std::string(kMachine));
    EXPECT_FALSE(store.get("vx.a", "1"));
    EXPECT_FALSE(store.set("vx.a", "1", ComputeRecord{ComputeMode::Cpu, "T", std::nullopt}));
}

// A document of a newer version, or one larger than any this store writes, is left as it is: the
// change fails rather than replacing it. One that is not a compute document at all goes aside
// under its unique name when the change takes its place.
TEST_F(FileComputeStoreTest, WhatANewerVersionWroteOrAnOversizedFileIsNeverWrittenOver) {
    fs::create_directories(path().parent_path());
    const std::string newer = "{\"version\":2,\"machine\":\"" + std::string(kMachine) +
                              "\",\"engines\":{\"vx.a@1\":[\"cpu\",\"T\"]}}";
    for (const std::string& kept : {newer, std::string((1 << 20) + 1, ' ')}) {
        std::ofstream(path()) << kept;
        FileComputeStore store(path(), std::string(kMachine));
        EXPECT_FALSE(store.get("vx.a", "1"));
        EXPECT_FALSE(store.set("vx.b", "1", ComputeRecord{ComputeMode::Cpu, "T", std::nullopt}));
        EXPECT_EQ(read_text(path()), kept);
    }
    std::ofstream(path()) << "{ torn";
    FileComputeStore store(path(), std::string(kMachine));
    EXPECT_FALSE(store.get("vx.a", "1"));
    EXPECT_EQ(read_text(path()), "{ torn"); // a lookup never moves it
    ASSERT_TRUE(store.set("vx.b", "1", ComputeRecord{ComputeMode::Cpu, "T", std::nullopt}));
    EXPECT_TRUE(store.get("vx.b", "1"));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
        if (e.path().filename().string().ends_with(".corrupt")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), "{ torn");
}

// A change whose write fails is not held: the record answers as the disk still has it, and the
// next launch decides again.
TEST_F(FileComputeStoreTest, AChangeWhoseWriteFailsLeavesTheRecordAsItWas) {
    auto store = std::make_shared<FileComputeStore>(path(), std::string(kMachine));
    GpuFallback mac("darwin", "arm64", store);
    const auto m = engine();
    ASSERT_TRUE(mac.consider(m, false, {std::nullopt, "SIGSEGV", ""}));
    const auto record = store->get(m.id, m.version);
    ASSERT_TRUE(record);
    const std::string stored = read_text(path());
    {
        quarn_test::BlockedWrite blocked(path());
        EXPECT_TRUE(mac.forget(m));
        ASSERT_TRUE(blocked.reached());
    }
    EXPECT_EQ(store->get(m.id, m.version), record);
    EXPECT_TRUE(mac.launches_on_cpu(m));
    {
        quarn_test::BlockedWrite blocked(path());
        const auto failed = store->set("vx.other", "1", ComputeRecord{ComputeMode::Gpu, "T", {}});
        ASSERT_TRUE(blocked.reached());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), std::errc::is_a_directory) << failed.error().message();
    }
    EXPECT_FALSE(store->get("vx.other", "1"));
    fs::remove_all(path());
    std::ofstream(path()) << stored;
    ASSERT_TRUE(mac.forget(m));
    EXPECT_FALSE(mac.launches_on_cpu(m));
}

TEST_F(FileComputeStoreTest, ParentThatCannotBeMadeFailsTheSet) {
    std::ofstream(dir / "blocker") << "x";
    FileComputeStore store(dir / "blocker" / "engine-compute.json", std::string(kMachine));
    EXPECT_FALSE(store.set("vx.a", "1", ComputeRecord{ComputeMode::Cpu, "T", std::nullopt}));
}

TEST_F(FileComputeStoreTest, ConcurrentSetsLoseNothing) {
    FileComputeStore store(path(), std::string(kMachine));
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            EXPECT_TRUE(store.set("vx.w" + std::to_string(i), "1",
                                  ComputeRecord{ComputeMode::Gpu, "T", std::nullopt}));
        });
    }
    for (auto& w : writers)
        w.join();
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(store.get("vx.w" + std::to_string(i), "1")) << i;
}

} // namespace

} // namespace gpu_fallback_test
