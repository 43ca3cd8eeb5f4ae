// The facts of a diagnostics report: the graphics line from a real "nvidia-smi" child process, or
// without it the summary of the Core's one probe of the machine, and the memory in whole GiB.
#include "quarn_jobs/diagnostics_facts.hpp"

#include "quarn_jobs_test/machine_fakes.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace diagnostics_test {

namespace {

namespace fs = std::filesystem;
using quarn_json::Value;

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::string value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Source : public ::testing::Test {
protected:
    Source()
        : host(std::make_shared<quarn_jobs_test::FixedHost>(8, 17179869184)),
          facts(quarn_jobs_test::facts_over(host)) {
        fs::create_directories(data());
    }

    fs::path data() const { return dir.path() / "data"; }
    // A packaged program 1.4.0 without a queue host, its plug-in store (empty) in the data folder.
    quarn_jobs::diagnostics::ReportServices services() {
        quarn_jobs::diagnostics::ReportServices out;
        out.version = "1.4.0";
        out.platform = "linux";
        out.arch = "x64";
        out.host_facts = facts;
        out.plugin_store =
            [data = data()]() -> std::expected<quarn_plugins::paths::PluginStore, std::string> {
            return quarn_plugins::paths::PluginStore(
                quarn_plugins::paths::PluginPaths::from_env_or(data),
                quarn_plugins::HostCompatibility{"1.4.0", std::nullopt, true});
        };
        return out;
    }
    quarn_storage::diag::bundle::BundleInputs
    collect(quarn_jobs::diagnostics::CoreBundleSource& source) {
        auto r = rt.run([&] { return source.collect(); });
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : quarn_storage::diag::bundle::BundleInputs{};
    }

    quarn_test::TempDir dir;
    std::shared_ptr<quarn_jobs_test::FixedHost> host;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    quarn_core::test::Runtime rt;
};

TEST_F(Source, WithoutTheGraphicsToolTheReportSummaryIsUsedAndProbedOnce) {
    quarn_jobs::diagnostics::CoreBundleSource source(
        services(), host, std::make_shared<quarn_jobs_test::NoTools>(), "");
    auto first = collect(source);
    auto second = collect(source);
    EXPECT_EQ(first.system.at("gpu"), Value(""));
    EXPECT_EQ(first.system.at("osRelease"), Value(""));
    EXPECT_EQ(first.system, second.system);
    EXPECT_EQ(facts->probes(), 1);
}

TEST_F(Source, TheGraphicsToolsLinesAreTheGpuText) {
    // The real runner starts a real "nvidia-smi" found on PATH.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    quarn_test::write_file(
        bin / "nvidia-smi",
        "#!/bin/sh\n"
        "[ \"$1\" = \"--query-gpu=name,driver_version,memory.total\" ] || exit 3\n"
        "[ \"$2\" = \"--format=csv,noheader\" ] || exit 4\n"
        "echo 'NVIDIA GeForce RTX 4090, 550.54, 24564 MiB'\n"
        "echo 'NVIDIA GeForce RTX 3060, 550.54, 12288 MiB'\n");
    fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
    quarn_jobs::diagnostics::CoreBundleSource source(
        services(), host,
        std::make_shared<quarn_hardware::host::SystemRunner>(1024 * 1024, std::chrono::seconds(4)),
        "6.1.0");
    const auto inputs = collect(source);
    EXPECT_EQ(inputs.system.at("gpu"), Value("NVIDIA GeForce RTX 4090, 550.54, 24564 MiB\n"
                                             "NVIDIA GeForce RTX 3060, 550.54, 12288 MiB"));
    EXPECT_EQ(facts->probes(), 0);
}

TEST_F(Source, MemoryIsRoundedToWholeGibibytesHalvesUp) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {17179869184u, 16}, {1610612736u, 2}, {1610612735u, 1}, {0, 0}};
    for (const auto& [bytes, gib] : cases) {
        auto machine = std::make_shared<quarn_jobs_test::FixedHost>(2, bytes);
        quarn_jobs::diagnostics::CoreBundleSource source(
            services(), machine, std::make_shared<quarn_jobs_test::NoTools>(), "");
        EXPECT_EQ(collect(source).system.at("ramGB"), Value(gib)) << bytes;
    }
}

} // namespace

} // namespace diagnostics_test
