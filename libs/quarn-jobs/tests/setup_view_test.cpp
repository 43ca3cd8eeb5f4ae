// The hardware report behind the set-up view: probed and cached on a first start, answered from
// the cache by a later run and refreshed once in the background, announcing a changed machine.
#include "quarn_jobs/setup_view.hpp"

#include "quarn_jobs_test/machine_fakes.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_hardware/cache.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

namespace setup_view_test {

namespace {

namespace fs = std::filesystem;
using quarn_json::Value;

class HardwareReport : public ::testing::Test {
protected:
    HardwareReport()
        : host(std::make_shared<quarn_jobs_test::FixedHost>(8)),
          facts(quarn_jobs_test::facts_over(host)) {
        fs::create_directories(data());
    }

    fs::path data() const { return dir.path() / "data"; }
    quarn_hardware::probe::HardwareReport report() {
        return rt.run([&] { return quarn_jobs::boot::hardware_report(facts, bus, data()); });
    }

    quarn_test::TempDir dir;
    std::shared_ptr<quarn_jobs_test::FixedHost> host;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    quarn_core::events::EventBus bus;
    quarn_core::test::Runtime rt;
};

TEST_F(HardwareReport, AFirstStartProbesAndCachesTheReport) {
    const auto cache = quarn_hardware::cache::ReportCache::in_dir(data());
    ASSERT_FALSE(fs::exists(cache.path()));
    const auto shown = report();
    EXPECT_EQ(facts->probes(), 1);
    EXPECT_EQ(shown.memory_mb, 16384u);
    EXPECT_EQ(cache.load(quarn_hardware::cache::machine_key(*host)), shown);
}

TEST_F(HardwareReport, ACachedReportAnswersAtOnceAndAChangedMachineIsAnnounced) {
    // An earlier run on this machine saw a graphics card that is gone now.
    auto earlier = report();
    earlier.gpus.push_back({});
    earlier.gpus.back().name = "Old Card";
    const auto cache = quarn_hardware::cache::ReportCache::in_dir(data());
    const std::string key = quarn_hardware::cache::machine_key(*host);
    ASSERT_TRUE(cache.store(key, earlier));

    // A new run: nothing probed yet in this process.
    facts = quarn_jobs_test::facts_over(host);
    auto events = bus.subscribe();
    const auto shown = report();
    EXPECT_EQ(shown, earlier);
    auto received = rt.run([&] { return events.receive(); });
    const auto* event = std::get_if<quarn_core::events::EventPtr>(&received);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ((*event)->event().channel, "setup:hardware-changed");
    EXPECT_EQ((*event)->event().payload.at("hardware"), Value("No graphics card detected"));
    EXPECT_TRUE((*event)->event().payload.at("recommendation").is_object());
    // The cache is written before the announcement.
    auto now = cache.load(key);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->gpus.empty());
}

} // namespace

} // namespace setup_view_test
