// "hardware-report.json": the machine key, what is accepted back, the file's exact form, and the
// once-per-run background refresh.
#include "quarn_hardware/cache.hpp"

#include "fakes.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/unprivileged.hpp"

#include <sys/stat.h>

namespace cache_test {

namespace {

using namespace quarn_hardware;
using cache::ReportCache;
using fakes::FakeHost;
using probe::Accelerator;
using probe::GpuDevice;
using probe::GpuVendor;
using probe::HardwareReport;
namespace fs = std::filesystem;

HardwareReport sample() {
    HardwareReport r;
    r.os = "linux";
    r.arch = "x64";
    r.cpu = "M";
    r.memory_mb = 32000;
    r.gpus = {GpuDevice{"NVIDIA GeForce RTX 3060",
                        GpuVendor::Nvidia,
                        12288,
                        false,
                        {Accelerator::Cuda, Accelerator::Vulkan},
                        std::nullopt}};
    return r;
}

TEST(MachineKey, SixFieldsJoinedWithBars) {
    FakeHost host;
    host.cpu_ = "M";
    host.memory_bytes_ = 33554432000;
    host.cores_ = 16;
    host.env_ = {{"HOSTNAME", "studio"}};
    EXPECT_EQ(cache::machine_key(host), "linux|x64|studio|M|33554432000|16");
    host.env_["COMPUTERNAME"] = "WINBOX";
    EXPECT_EQ(cache::machine_key(host), "linux|x64|WINBOX|M|33554432000|16");
    host.env_.clear();
    EXPECT_EQ(cache::machine_key(host), "linux|x64||M|33554432000|16");
    FakeHost twin = host;
    EXPECT_EQ(cache::machine_key(twin), cache::machine_key(host));
    host.cpu_.reset();
    const auto absent = cache::machine_key(host);
    host.cpu_ = "";
    EXPECT_EQ(cache::machine_key(host), absent);
    EXPECT_EQ(absent, "linux|x64|||33554432000|16");
}

TEST(ReportCache, StoresAndLoadsUnderTheSameKeyOnly) {
    quarn_test::TempDir dir;
    const auto cache = ReportCache::in_dir(dir / "data" / "nested");
    EXPECT_EQ(cache.path(), dir / "data" / "nested" / "hardware-report.json");
    EXPECT_EQ(cache.load("k"), std::nullopt) << "no file yet";
    ASSERT_TRUE(cache.store("k", sample())) << "the folders are created";
    EXPECT_EQ(cache.load("k"), sample());
    EXPECT_EQ(cache.load("k2"), std::nullopt);
    EXPECT_EQ(cache.load("K"), std::nullopt) << "byte for byte";
    EXPECT_EQ(quarn_test::entries(cache.path().parent_path()),
              std::vector<std::string>{"hardware-report.json"})
        << "no temporary is left behind";

    auto next = sample();
    next.gpus.clear();
    ASSERT_TRUE(cache.store("k2", next));
    EXPECT_EQ(cache.load("k2"), next);
    EXPECT_EQ(cache.load("k"), std::nullopt);
}

TEST(ReportCache, FileIsIndentedJsonInKeyOrder) {
    quarn_test::TempDir dir;
    const auto cache = ReportCache::in_dir(dir.path());
    auto report = sample();
    report.cpu.reset();
    report.gpus.push_back(
        GpuDevice{"Apple M2", GpuVendor::Apple, std::nullopt, true, {Accelerator::Metal}, 10});
    ASSERT_TRUE(cache.store("linux|x64||M|1|2", report));
    EXPECT_EQ(quarn_test::read_file(cache.path()), R"({
  "schema": 1,
  "key": "linux|x64||M|1|2",
  "report": {
    "os": "linux",
    "arch": "x64",
    "cpu": null,
    "memoryMb": 32000,
    "rosetta": false,
    "gpus": [
      {
        "name": "NVIDIA GeForce RTX 3060",
        "vendor": "nvidia",
        "memoryMb": 12288,
        "unifiedMemory": false,
        "apis": [
          "cuda",
          "vulkan"
        ]
      },
      {
        "name": "Apple M2",
        "vendor": "apple",
        "memoryMb": null,
        "unifiedMemory": true,
        "apis": [
          "metal"
        ],
        "cores": 10
      }
    ]
  }
})");
}

TEST(ReportCache, RefusesEveryDamagedOrForeignFileWithoutTouchingIt) {
    quarn_test::TempDir dir;
    const auto cache = ReportCache::in_dir(dir.path());
    const std::string report = quarn_json::to_text(sample());
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"good", R"({"schema":1,"key":"k","report":)" + report + "}", true},
        {"unknown top-level key",
         R"({"schema":1,"future":[1,2],"key":"k","report":)" + report + "}", true},
        {"trailing white space", R"({"schema":1,"key":"k","report":)" + report + "}\n\t ", true},
        {"schema 2", R"({"schema":2,"key":"k","report":)" + report + "}", false},
        {"schema as text", R"({"schema":"1","key":"k","report":)" + report + "}", false},
        {"no schema", R"({"key":"k","report":)" + report + "}", false},
        {"no report", R"({"schema":1,"key":"k"})", false},
        {"key twice", R"({"schema":1,"key":"k","key":"k","report":)" + report + "}", false},
        {"report without gpus",
         R"({"schema":1,"key":"k","report":{"os":"linux","arch":"x64","cpu":null,"memoryMb":1,"rosetta":false}})",
         false},
        {"trailing text", R"({"schema":1,"key":"k","report":)" + report + "} x", false},
        {"truncated", (R"({"schema":1,"key":"k","report":)" + report).substr(0, 60), false},
        {"not JSON", "hardware", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quarn_test::write_file(cache.path(), c.text);
        EXPECT_EQ(cache.load("k").has_value(), c.accepted);
        EXPECT_EQ(quarn_test::read_file(cache.path()), c.text) << "load never rewrites the file";
    }
}

TEST(ReportCache, FailedStoreLeavesTheOldFile) {
    quarn_test::TempDir dir;
    quarn_test::write_file(dir / "file", "x");
    const auto blocked = ReportCache::in_dir(dir / "file" / "sub").store("k", sample());
    ASSERT_FALSE(blocked) << "the folder cannot be created under a file";
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);

    // The rename cannot replace a folder: the store fails and its temporary is gone.
    const auto odd = ReportCache::in_dir(dir / "odd");
    fs::create_directories(odd.path());
    quarn_test::write_file(odd.path() / "keep", "kept");
    ASSERT_FALSE(odd.store("k", sample()));
    EXPECT_EQ(quarn_test::read_file(odd.path() / "keep"), "kept");
    EXPECT_EQ(quarn_test::entries(dir / "odd"), std::vector<std::string>{"hardware-report.json"});

    const auto cache = ReportCache::in_dir(dir / "data");
    ASSERT_TRUE(cache.store("k", sample()));
    const auto before = quarn_test::read_file(cache.path());
    // Root writes into read-only folders: the store is tried as another user.
    quarn_test::Unprivileged user(dir.path());
    ASSERT_EQ(user.error(), "");
    fs::permissions(dir / "data", fs::perms::owner_read | fs::perms::owner_exec);
    auto changed = sample();
    changed.memory_mb = 1;
    const auto stored = cache.store("k", changed);
    fs::permissions(dir / "data", fs::perms::owner_all);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), std::errc::permission_denied);
    EXPECT_EQ(quarn_test::read_file(cache.path()), before);
}

TEST(ReportCache, BackgroundRefreshOncePerFileAndRun) {
    quarn_test::TempDir dir;
    const auto a = ReportCache::in_dir(dir / "a");
    EXPECT_TRUE(a.begin_refresh());
    EXPECT_FALSE(a.begin_refresh());
    EXPECT_FALSE(ReportCache::in_dir(dir / "a").begin_refresh()) << "another value, same path";
    EXPECT_TRUE(ReportCache::in_dir(dir / "b").begin_refresh()) << "another folder";
}

} // namespace

} // namespace cache_test
