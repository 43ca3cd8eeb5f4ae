// The report and the recommendation from this machine's real probes: the system host, real
// child processes, and tools that are simply not found where the machine has none.
#include "quarn_hardware/cache.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/recommend.hpp"

#include "quarn_test/support.hpp"

#include <cstdlib>

namespace system_probe_test {

namespace {

using namespace quarn_hardware;
namespace fs = std::filesystem;

bool on_path(const char* tool) {
    return host::find_on_path(tool).has_value();
}

bool vulkaninfo_installed() {
    return fs::exists("/usr/bin/vulkaninfo") || fs::exists("/usr/local/bin/vulkaninfo");
}

TEST(SystemProbe, ReportAndRecommendationOfThisMachine) {
    auto facts = host_facts::HostFacts::system();
    const auto report = quarn_test::run_awaitable(facts->host_facts());
    ASSERT_TRUE(report);
    const auto& m = host::machine();
    EXPECT_EQ(report->os, "linux");
    EXPECT_EQ(report->cpu, m.cpu_model);
    EXPECT_EQ(report->memory_mb, probe::bytes_to_mb(static_cast<double>(m.total_memory_bytes)));
    EXPECT_GT(report->memory_mb, 0u);
    EXPECT_FALSE(report->rosetta);
    if (!on_path("nvidia-smi") && !vulkaninfo_installed()) {
        EXPECT_TRUE(report->gpus.empty()) << "missing tools are not found, not errors";
        EXPECT_EQ(probe::summarize_hardware(*report), "");
    }

    const auto rec = recommend::recommend(*report);
    if (report->gpus.empty()) {
        using quarn_contract::recommend::TierId;
        const bool enough = report->memory_mb >= 15360;
        EXPECT_EQ(rec.tier, enough ? TierId::Cpu : TierId::Unsupported);
        EXPECT_TRUE(rec.reason.starts_with("No graphics card with 8 GB or more was found."))
            << rec.reason;
        EXPECT_EQ(rec.choice.has_value(), enough);
    }
    EXPECT_FALSE(rec.headline.empty());

    // Written to the cache under this machine's key, and read back from it.
    quarn_test::TempDir dir;
    const auto cache = cache::ReportCache::in_dir(dir.path());
    const auto key = cache::machine_key(*facts->host());
    ASSERT_TRUE(cache.store(key, *report));
    EXPECT_EQ(cache.load(key), *report);
    EXPECT_EQ(quarn_test::run_awaitable(facts->host_facts()), report) << "probed once";
    EXPECT_EQ(facts->probes(), 1);
}

TEST(SystemProbe, AStandInNvidiaToolOnThePathIsProbed) {
    if (vulkaninfo_installed()) GTEST_SKIP() << "a real vulkaninfo would add its devices";
    quarn_test::TempDir dir;
    quarn_test::write_file(dir / "nvidia-smi",
                           "#!/bin/sh\n"
                           "[ \"$1\" = \"--query-gpu=name,memory.total\" ] || exit 2\n"
                           "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 2\n"
                           "printf 'NVIDIA GeForce RTX 4090, 24564\\nTesla T4, [N/A]\\n'\n");
    fs::permissions(dir / "nvidia-smi", fs::perms::owner_all);
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    auto facts = host_facts::HostFacts::system();
    const auto report = quarn_test::run_awaitable(facts->host_facts());
    ::setenv("PATH", old.c_str(), 1);
    ASSERT_EQ(report->gpus.size(), 2u);
    EXPECT_EQ(probe::summarize_hardware(*report),
              "NVIDIA GeForce RTX 4090, 24 GB [cuda]; Tesla T4 [cuda]");
    const auto rec = recommend::recommend(*report);
    EXPECT_EQ(rec.tier, quarn_contract::recommend::TierId::Nvidia12);
    EXPECT_EQ(rec.reason,
              "Your NVIDIA GeForce RTX 4090 has enough memory for the full ACE-Step engine.");
}

} // namespace

} // namespace system_probe_test
