// The machine facts: the bounded command runner against real child processes, the NVIDIA
// tool's output, the probe with a stand-in "nvidia-smi" on PATH, and the once-only report.
#include "quarn_hardware/facts.hpp"
#include "quarn_hardware/host.hpp"
#include "quarn_hardware/nvidia.hpp"

#include "quarn_test/process.hpp"
#include "quarn_test/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <thread>

namespace {

using namespace quarn_hardware;
using quarn_sdk::manifest::AssetAccelerator;
namespace fs = std::filesystem;

// PATH set to one folder for the life of the value.
class ScopedPath {
public:
    explicit ScopedPath(const fs::path& dir) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

void write_script(const fs::path& path, std::string_view body) {
    quarn_test::write_file(path, std::string("#!/bin/sh\n") + std::string(body));
    fs::permissions(path, fs::perms::owner_all);
}

TEST(CommandRunner, GivesOutputOnlyForAFullCleanRun) {
    const host::CommandRunner runner{16, std::chrono::milliseconds(2000)};
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf 'hello'"}), "hello");
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf 'partial'; exit 3"}), std::nullopt);
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "printf '0123456789abcdefXYZ'"}), std::nullopt)
        << "output past the bound";
    EXPECT_EQ(runner.run("/nonexistent/tool", {}), std::nullopt);
}

TEST(CommandRunner, KillsAToolThatOverrunsItsTimeLimitWithItsChildren) {
    quarn_test::TempDir dir;
    const auto marker = dir / "survivor";
    const auto group_file = dir / "group";
    const host::CommandRunner runner{4096, std::chrono::milliseconds(300)};
    const auto start = std::chrono::steady_clock::now();
    // The tool first notes its process group; its child would write the marker after a second
    // if it outlived the kill.
    const auto out =
        runner.run("/bin/sh", {"-c", "read -r _ _ _ _ g _ < /proc/$$/stat && echo $g > '" +
                                         group_file.string() + "'; (sleep 1; touch '" +
                                         marker.string() + "') & sleep 30; echo late"});
    EXPECT_EQ(out, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Once nothing of the group is left, nothing can write the marker any more. (A tool killed
    // before it noted its group never started the child either.)
    if (fs::exists(group_file) && !quarn_test::read_file(group_file).empty()) {
        const long group = std::stol(quarn_test::read_file(group_file));
        ASSERT_TRUE(quarn_test::eventually([&] { return quarn_test::process_group_gone(group); },
                                           std::chrono::seconds(10)));
    }
    EXPECT_FALSE(fs::exists(marker)) << "the tool's process group is killed";
}

TEST(Nvidia, ReadsTheToolsLines) {
    EXPECT_EQ(nvidia::parse_nvidia_smi_used("1234\n5678\n"), 1234u);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used(" 42 \r\n"), 42u);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used(""), std::nullopt);
    EXPECT_EQ(nvidia::parse_nvidia_smi_used("N/A\n"), std::nullopt);
    EXPECT_EQ(nvidia::parse_nvidia_smi_names("NVIDIA GeForce RTX 4090\r\n\n  Tesla T4 \n"),
              (std::vector<std::string>{"NVIDIA GeForce RTX 4090", "Tesla T4"}));
    EXPECT_TRUE(nvidia::parse_nvidia_smi_names("").empty());
}

TEST(HostAccelerators, FirstSeenOrderWithoutRepeats) {
    facts::HardwareReport report;
    EXPECT_TRUE(facts::host_accelerators(report).empty());
    report.gpus = {{"a", {AssetAccelerator::Vulkan, AssetAccelerator::Cuda}},
                   {"b", {AssetAccelerator::Cuda, AssetAccelerator::Metal}},
                   {"c", {AssetAccelerator::Vulkan}}};
    EXPECT_EQ(facts::host_accelerators(report),
              (std::vector<AssetAccelerator>{AssetAccelerator::Vulkan, AssetAccelerator::Cuda,
                                             AssetAccelerator::Metal}));
}

TEST(ProbeSystem, ReadsProcessorsMemoryAndTheNvidiaTool) {
    quarn_test::TempDir dir;
    write_script(dir / "nvidia-smi", "echo 'Card One'\necho 'Card Two'\n");
    ScopedPath path(dir.path());
    const auto report = facts::probe_system();
    EXPECT_GE(report.logical_cpus, 1u);
    EXPECT_GT(report.total_memory_bytes, 0u);
    ASSERT_EQ(report.gpus.size(), 2u);
    EXPECT_EQ(report.gpus[0], (facts::GpuFacts{"Card One", {AssetAccelerator::Cuda}}));
    EXPECT_EQ(report.gpus[1].name, "Card Two");
}

TEST(ProbeSystem, AFailingOrMissingToolGivesNoGraphicsProcessors) {
    quarn_test::TempDir dir;
    {
        ScopedPath path(dir.path()); // no tool at all
        EXPECT_TRUE(facts::probe_system().gpus.empty());
    }
    write_script(dir / "nvidia-smi", "echo 'NVIDIA-SMI has failed'\nexit 9\n");
    ScopedPath path(dir.path());
    EXPECT_TRUE(facts::probe_system().gpus.empty());
}

TEST(HostFacts, ProbesOnceForConcurrentAndLaterCallers) {
    std::atomic<int> calls{0};
    auto facts = std::make_shared<facts::HostFacts>([&calls] {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        facts::HardwareReport r;
        r.logical_cpus = 7;
        return r;
    });
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = quarn_test::run_awaitable(
        [](std::shared_ptr<facts::HostFacts> f) -> boost::asio::awaitable<std::pair<int, int>> {
            auto a = f->host_facts();
            auto b = f->host_facts();
            auto [x, y] = co_await (std::move(a) && std::move(b));
            co_return std::pair{static_cast<int>(x.logical_cpus), static_cast<int>(y.logical_cpus)};
        }(facts));
    EXPECT_EQ(both, (std::pair{7, 7}));
    const auto again = quarn_test::run_awaitable(facts->host_facts());
    EXPECT_EQ(again.logical_cpus, 7u);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(facts->probes(), 1);
    EXPECT_EQ(facts::HostFacts::system(), facts::HostFacts::system());
}

} // namespace
