// The whole probe against a recorded machine: which tools run, where they are looked for, how the
// report is put together on Linux, Windows and macOS, and the summary line.
#include "quarn_hardware/nvidia.hpp"
#include "quarn_hardware/probe.hpp"

#include "fakes.hpp"

#include "quarn_test/support.hpp"

namespace probe_test {

namespace {

using namespace quarn_hardware;
using fakes::FakeHost;
using fakes::FakeRunner;
using fakes::kNvidiaGpus;
using fakes::kVulkanSummary;
using probe::Accelerator;
using probe::GpuDevice;
using probe::GpuVendor;
using probe::HardwareReport;

constexpr const char* kRtx3060Vulkan = "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n"
                                       "deviceName = NVIDIA GeForce RTX 3060\n";

HardwareReport probe_with(const FakeHost& host, const FakeRunner& runner) {
    return quarn_test::run_awaitable(probe::probe_hardware(host, runner));
}

TEST(MachineReport, HostPartRoundsMemoryHalfUp) {
    FakeHost host;
    struct Case {
        std::uint64_t bytes;
        std::uint64_t mb;
    } cases[] = {{17179869184, 16384}, {17179344896, 16384}, {17179344895, 16383}, {0, 0},
                 {524288, 1},          {524287, 0}};
    for (const auto& c : cases) {
        host.memory_bytes_ = c.bytes;
        const auto report = probe::machine_report(host);
        EXPECT_EQ(report.memory_mb, c.mb) << c.bytes;
        EXPECT_EQ(report.os, "linux");
        EXPECT_EQ(report.arch, "x64");
        EXPECT_EQ(report.cpu, "Test CPU");
        EXPECT_FALSE(report.rosetta);
        EXPECT_TRUE(report.gpus.empty());
    }
    host.memory_bytes_ = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(probe::machine_report(host).memory_mb, 17592186044416u);
}

TEST(ProbeHardware, LinuxWithAnNvidiaCardThatBothToolsReport) {
    FakeHost host;
    host.files_ = {"/usr/bin/vulkaninfo"};
    FakeRunner runner;
    runner.answer("nvidia-smi", kNvidiaGpus, "NVIDIA GeForce RTX 3060, 12288\n");
    runner.answer("/usr/bin/vulkaninfo", kVulkanSummary, kRtx3060Vulkan);
    const auto report = probe_with(host, runner);
    EXPECT_EQ(report.os, "linux");
    EXPECT_EQ(report.memory_mb, 32768u);
    ASSERT_EQ(report.gpus.size(), 1u);
    EXPECT_EQ(report.gpus[0], (GpuDevice{"NVIDIA GeForce RTX 3060",
                                         GpuVendor::Nvidia,
                                         12288,
                                         false,
                                         {Accelerator::Cuda, Accelerator::Vulkan},
                                         std::nullopt}));
    EXPECT_FALSE(report.rosetta);
    EXPECT_EQ(probe::summarize_hardware(report), "NVIDIA GeForce RTX 3060, 12 GB [cuda+vulkan]");
}

TEST(ProbeHardware, VulkaninfoIsLookedForInTwoPlacesOnly) {
    FakeRunner runner;
    runner.answer("nvidia-smi", kNvidiaGpus, "NVIDIA GeForce RTX 3060, 12288\n");
    runner.answer("/usr/local/bin/vulkaninfo", kVulkanSummary,
                  "deviceType = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n"
                  "deviceName = AMD Radeon Graphics\n");
    FakeHost host; // neither path exists
    auto report = probe_with(host, runner);
    ASSERT_EQ(report.gpus.size(), 1u);
    EXPECT_EQ(report.gpus[0].apis, std::vector<Accelerator>{Accelerator::Cuda});

    host.files_ = {"/usr/local/bin/vulkaninfo"};
    report = probe_with(host, runner);
    ASSERT_EQ(report.gpus.size(), 2u);
    EXPECT_EQ(report.gpus[1], (GpuDevice{"AMD Radeon Graphics",
                                         GpuVendor::Amd,
                                         std::nullopt,
                                         true,
                                         {Accelerator::Vulkan},
                                         std::nullopt}));
    EXPECT_EQ(probe::summarize_hardware(report),
              "NVIDIA GeForce RTX 3060, 12 GB [cuda]; AMD Radeon Graphics [vulkan]");
}

TEST(ProbeHardware, NoToolsNoDevices) {
    FakeHost host;
    FakeRunner runner; // every tool is "not found"
    const auto report = probe_with(host, runner);
    EXPECT_TRUE(report.gpus.empty());
    EXPECT_EQ(report.memory_mb, 32768u);
    EXPECT_EQ(runner.asked(), std::vector<std::string>{FakeRunner::key("nvidia-smi", kNvidiaGpus)})
        << "vulkaninfo is not at either path, so only nvidia-smi is tried";
    EXPECT_EQ(probe::summarize_hardware(report), "");
}

TEST(ProbeHardware, WindowsLooksForTheToolsByPathOnly) {
    FakeHost host;
    host.platform_ = "win32";
    host.env_ = {{"SystemRoot", "D:\\Win\\"}};
    FakeRunner runner;
    runner.answer("nvidia-smi", kNvidiaGpus, "NVIDIA GeForce RTX 4070, 12282\n");
    runner.answer("C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe", kNvidiaGpus,
                  "NVIDIA GeForce RTX 4070, 12282\n");
    runner.answer("D:\\Win\\System32\\vulkaninfo.exe", kVulkanSummary,
                  "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n"
                  "deviceName = NVIDIA GeForce RTX 4070\n");

    // Neither candidate exists: no NVIDIA probe runs, and the bare name is never tried.
    auto report = probe_with(host, runner);
    EXPECT_TRUE(report.gpus.empty());
    EXPECT_TRUE(runner.asked().empty());

    host.files_ = {"C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe",
                   "D:\\Win\\System32\\vulkaninfo.exe"};
    report = probe_with(host, runner);
    ASSERT_EQ(report.gpus.size(), 1u);
    EXPECT_EQ(report.gpus[0].apis,
              (std::vector<Accelerator>{Accelerator::Cuda, Accelerator::Vulkan}));
    EXPECT_EQ(probe::summarize_hardware(report), "NVIDIA GeForce RTX 4070, 12 GB [cuda+vulkan]");

    // The System32 copy comes first when both exist.
    host.files_.insert("D:\\Win\\System32\\nvidia-smi.exe");
    EXPECT_EQ(nvidia::nvidia_smi_command(host), "D:\\Win\\System32\\nvidia-smi.exe");
    host.env_.clear();
    host.files_ = {"C:\\Windows\\System32\\nvidia-smi.exe"};
    EXPECT_EQ(nvidia::nvidia_smi_command(host), "C:\\Windows\\System32\\nvidia-smi.exe");
}

TEST(ProbeHardware, MacFromSysctlAndSystemProfiler) {
    FakeHost host;
    host.platform_ = "darwin";
    host.arch_ = "x64";
    host.cpu_ = "host model, not used on macOS";
    host.files_ = {"/usr/bin/vulkaninfo"};
    FakeRunner runner;
    runner.answer("/usr/sbin/sysctl", {"-n", "machdep.cpu.brand_string"}, "Apple M2\n");
    runner.answer("/usr/sbin/sysctl", {"-n", "sysctl.proc_translated"}, "1\n");
    runner.answer("/usr/sbin/sysctl", {"-n", "hw.memsize"}, "17179869184\n");
    runner.answer("/usr/sbin/system_profiler", {"SPDisplaysDataType", "-json"},
                  R"({"SPDisplaysDataType":[{"sppci_model":"Apple M2","sppci_cores":"10"}]})");
    auto report = probe_with(host, runner);
    EXPECT_EQ(report.os, "darwin");
    EXPECT_EQ(report.arch, "x64");
    EXPECT_EQ(report.cpu, "Apple M2");
    EXPECT_EQ(report.memory_mb, 16384u);
    EXPECT_TRUE(report.rosetta);
    ASSERT_EQ(report.gpus.size(), 1u);
    EXPECT_EQ(report.gpus[0],
              (GpuDevice{"Apple M2", GpuVendor::Apple, 10922, true, {Accelerator::Metal}, 10}));
    EXPECT_EQ(probe::summarize_hardware(report),
              "Apple M2 (10-core GPU), 16 GB unified memory, ~10.7 GB for models; running the "
              "Intel build under Rosetta 2");
    for (const auto& asked : runner.asked()) {
        EXPECT_EQ(asked.find("nvidia"), std::string::npos) << "no NVIDIA tool on a Mac";
        EXPECT_EQ(asked.find("vulkan"), std::string::npos) << "no Vulkan tool on a Mac";
    }
    EXPECT_EQ(runner.asked().size(), 4u);
}

TEST(ProbeHardware, MacWhoseToolsSayNothingKeepsTheHostPart) {
    FakeHost host;
    host.platform_ = "darwin";
    host.arch_ = "arm64";
    FakeRunner runner;
    runner.answer("/usr/sbin/sysctl", {"-n", "sysctl.proc_translated"}, "0\n");
    runner.answer("/usr/sbin/sysctl", {"-n", "hw.memsize"}, "lots");
    runner.answer("/usr/sbin/system_profiler", {"SPDisplaysDataType", "-json"}, "");
    const auto report = probe_with(host, runner);
    EXPECT_EQ(report.cpu, std::nullopt) << "the host's model is not used on macOS";
    EXPECT_EQ(report.memory_mb, 32768u);
    EXPECT_FALSE(report.rosetta);
    EXPECT_TRUE(report.gpus.empty());
}

TEST(Sysctl, TrimmedValueOrNothing) {
    FakeRunner runner;
    runner.answer("/usr/sbin/sysctl", {"-n", "a"}, "  value \n");
    runner.answer("/usr/sbin/sysctl", {"-n", "b"}, " \n");
    EXPECT_EQ(quarn_test::run_awaitable(probe::sysctl(runner, "a")), "value");
    EXPECT_EQ(quarn_test::run_awaitable(probe::sysctl(runner, "b")), std::nullopt);
    EXPECT_EQ(quarn_test::run_awaitable(probe::sysctl(runner, "c")), std::nullopt);
}

TEST(NvidiaQueries, MemoryInUseAndTotals) {
    FakeHost host;
    FakeRunner runner;
    EXPECT_EQ(quarn_test::run_awaitable(nvidia::vram_used_mb(host, runner)), std::nullopt);
    EXPECT_EQ(quarn_test::run_awaitable(nvidia::gpu_memory(host, runner)), nvidia::GpuMemory{});
    runner.answer("nvidia-smi", {"--query-gpu=memory.used", "--format=csv,noheader,nounits"},
                  "512\n2048\n");
    runner.answer("nvidia-smi",
                  {"--query-gpu=memory.total,memory.used", "--format=csv,noheader,nounits"},
                  "24576, 1200\n8192, 7000\n");
    EXPECT_EQ(quarn_test::run_awaitable(nvidia::vram_used_mb(host, runner)), 2048u);
    EXPECT_EQ(quarn_test::run_awaitable(nvidia::gpu_memory(host, runner)),
              (nvidia::GpuMemory{24576, 7000}));
    host.platform_ = "darwin";
    EXPECT_EQ(nvidia::nvidia_smi_command(host), std::nullopt);
    EXPECT_EQ(quarn_test::run_awaitable(nvidia::vram_used_mb(host, runner)), std::nullopt);
}

TEST(Summary, DeviceTextsAndSizes) {
    HardwareReport report;
    report.os = "linux";
    report.memory_mb = 32768;
    EXPECT_EQ(probe::summarize_hardware(report), "");
    report.rosetta = true;
    EXPECT_EQ(probe::summarize_hardware(report), "running the Intel build under Rosetta 2");
    report.rosetta = false;
    // Unified memory outside macOS (a report read back from another machine) uses brackets.
    report.gpus = {GpuDevice{"Apple M1", GpuVendor::Apple, 21845, true, {Accelerator::Metal}, 8}};
    EXPECT_EQ(probe::summarize_hardware(report), "Apple M1, 21.3 GB [metal]");
    report.os = "darwin";
    report.gpus[0].cores = 0;
    report.gpus[0].memory_mb.reset();
    EXPECT_EQ(probe::summarize_hardware(report),
              "Apple M1, 32 GB unified memory, ~0 GB for models");
    report.gpus = {GpuDevice{"Mystery", GpuVendor::Other, std::nullopt, false, {}, std::nullopt}};
    EXPECT_EQ(probe::summarize_hardware(report), "Mystery []");

    struct Case {
        std::uint64_t mb;
        const char* text;
    } sizes[] = {{12288, "12 GB"}, {1536, "1.5 GB"}, {12282, "12 GB"}, {0, "0 GB"},
                 {6144, "6 GB"},   {11264, "11 GB"}, {11300, "11 GB"}, {1280, "1.3 GB"}};
    for (const auto& c : sizes)
        EXPECT_EQ(probe::gb(c.mb), c.text) << c.mb;
}

TEST(ReportJson, KeyOrderNullsAndReading) {
    HardwareReport report;
    report.os = "linux";
    report.arch = "x64";
    report.memory_mb = 16384;
    report.gpus = {
        GpuDevice{"A", GpuVendor::Nvidia, std::nullopt, false, {Accelerator::Cuda}, std::nullopt},
        GpuDevice{"B", GpuVendor::Apple, 100, true, {Accelerator::Metal}, 19}};
    const std::string text = quarn_json::to_text(report);
    EXPECT_EQ(
        text,
        R"({"os":"linux","arch":"x64","cpu":null,"memoryMb":16384,"rosetta":false,"gpus":[)"
        R"({"name":"A","vendor":"nvidia","memoryMb":null,"unifiedMemory":false,"apis":["cuda"]},)"
        R"({"name":"B","vendor":"apple","memoryMb":100,"unifiedMemory":true,"apis":["metal"],"cores":19}]})");
    EXPECT_EQ(quarn_json::from_text<HardwareReport>(text).value(), report);

    auto read = [](std::string_view t) { return quarn_json::from_text<HardwareReport>(t); };
    const auto extra = read(
        R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":false,"gpus":[],"future":{"x":1}})");
    ASSERT_OK(extra);
    EXPECT_EQ(extra->cpu, std::nullopt) << "cpu missing reads as absent";
    const auto no_gpus = read(R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":false})");
    ASSERT_FALSE(no_gpus);
    EXPECT_NE(no_gpus.error().message.find("gpus"), std::string::npos) << no_gpus.error().message;
    for (
        const char* bad :
        {R"({"os":"linux","arch":"x64","memoryMb":-1,"rosetta":false,"gpus":[]})",
         R"({"os":"linux","arch":"x64","memoryMb":1.5,"rosetta":false,"gpus":[]})",
         R"({"os":"linux","os":"linux","arch":"x64","memoryMb":1,"rosetta":false,"gpus":[]})",
         R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":false,"gpus":[{"name":"A","vendor":"matrox","unifiedMemory":false,"apis":[]}]})",
         R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":false,"gpus":[{"name":"A","vendor":"amd","unifiedMemory":false,"apis":["opencl"]}]})",
         R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":false,"gpus":[{"name":"A","vendor":"amd","apis":[]}]})",
         R"(["linux","x64",null,1,false,[]])"})
        EXPECT_FALSE(read(bad)) << bad;
    const auto device = read(
        R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":false,"gpus":[{"name":"A","vendor":"amd","memoryMb":null,"unifiedMemory":true,"apis":["vulkan"]}]})");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->gpus[0].cores, std::nullopt);
    EXPECT_EQ(device->gpus[0].memory_mb, std::nullopt);
}

} // namespace

} // namespace probe_test
