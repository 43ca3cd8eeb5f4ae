// The cost meter channels over a real Core server: the settings file on disk, the power estimate,
// and a month's summary over a track library whose takes carry generation records.
#include "cost_meter_support.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace cost_meter_test {

namespace {

using quarn_hardware::probe::GpuDevice;
using quarn_hardware::probe::GpuVendor;
using quarn_hardware::probe::HardwareReport;

GpuDevice gpu(std::string name, GpuVendor vendor, std::optional<std::uint64_t> mb,
              bool unified = false) {
    GpuDevice d;
    d.name = std::move(name);
    d.vendor = vendor;
    d.memory_mb = mb;
    d.unified_memory = unified;
    return d;
}

TEST(PowerEstimate, FirstRuleThatApplies) {
    const struct {
        std::vector<GpuDevice> gpus;
        double watts;
        const char* basis;
    } cases[] = {
        {{gpu("RTX A", GpuVendor::Nvidia, 12288)}, 350, "NVIDIA card, 12 GB"},
        {{gpu("RTX B", GpuVendor::Nvidia, 8192)}, 250, "NVIDIA card, 8 GB"},
        {{gpu("RTX C", GpuVendor::Nvidia, 24576)}, 450, "NVIDIA card, 24 GB"},
        {{gpu("RTX D", GpuVendor::Nvidia, 12287)}, 250, "NVIDIA card, 12 GB"},
        {{gpu("RTX E", GpuVendor::Nvidia, 20479)}, 350, "NVIDIA card, 20 GB"},
        {{gpu("RTX F", GpuVendor::Nvidia, 20480)}, 450, "NVIDIA card, 20 GB"},
        {{gpu("RTX G", GpuVendor::Nvidia, 1535)}, 250, "NVIDIA card, 1 GB"},
        {{gpu("RTX H", GpuVendor::Nvidia, 1536)}, 250, "NVIDIA card, 2 GB"},
        // The largest NVIDIA card counts, wherever it stands; one without a size is skipped.
        {{gpu("Radeon", GpuVendor::Amd, 32768), gpu("RTX small", GpuVendor::Nvidia, 6144),
          gpu("RTX unknown", GpuVendor::Nvidia, std::nullopt),
          gpu("RTX big", GpuVendor::Nvidia, 16384)},
         350,
         "NVIDIA card, 16 GB"},
        {{gpu("Intel Iris", GpuVendor::Intel, 2048, true),
          gpu("Apple M2", GpuVendor::Apple, 16384, true)},
         60,
         "Apple silicon"},
        {{gpu("Intel Iris", GpuVendor::Intel, 2048, true), gpu("Radeon", GpuVendor::Amd, 8192)},
         90,
         "integrated graphics"},
        {{gpu("AMD Radeon RX 7900", GpuVendor::Amd, 20480)},
         300,
         "AMD Radeon RX 7900 graphics card"},
        {{gpu("Mystery", GpuVendor::Nvidia, std::nullopt)}, 300, "Mystery graphics card"},
        {{}, 120, "processor only, no graphics card found"},
    };
    for (const auto& c : cases) {
        HardwareReport report;
        report.gpus = c.gpus;
        const auto estimate = cost_meter::estimate_watts(report);
        EXPECT_EQ(estimate.watts, c.watts) << c.basis;
        EXPECT_EQ(estimate.basis, c.basis);
    }
}

TEST(SummaryRequest, BothKeysRequiredAndAWholeOffset) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"month":"2024-03","utcOffsetMinutes":60})", true},
        {R"({"month":"2024-03","utcOffsetMinutes":-300,"other":1})", true},
        {R"({"month":"2024-03"})", false},
        {R"({"utcOffsetMinutes":0})", false},
        {R"({"month":"2024-03","utcOffsetMinutes":30.5})", false},
        {R"({"month":"2024-03","utcOffsetMinutes":"60"})", false},
        {R"({"month":202403,"utcOffsetMinutes":0})", false},
        {R"({"month":"2024-03","utcOffsetMinutes":2147483648})", false},
        {R"({"month":"2024-03","utcOffsetMinutes":-2147483649})", false},
        {R"("2024-03")", false},
        {"null", false},
    };
    for (const auto& [text, readable] : cases)
        EXPECT_EQ(cost_meter::read_summary_request(json(text)).has_value(), readable) << text;
    const auto read =
        cost_meter::read_summary_request(json(R"({"month":"2024-03","utcOffsetMinutes":-300})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->month, "2024-03");
    EXPECT_EQ(read->utc_offset_minutes, -300);
}

TEST_F(CostChannels, WithoutAFileTheDefaultsAndTheEstimateAndNoFileMade) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    const auto view = data_of(core.call("cost:settings"));
    EXPECT_EQ(view, json(std::string(R"({"settings":)") + kDefaults +
                         R"(,"estimatedWatts":120,)"
                         R"("estimateBasis":"processor only, no graphics card found"})"));
    EXPECT_FALSE(fs::exists(file()));
    // Without a track library there is no summary.
    EXPECT_EQ(error_of(core.call("cost:summary", R"([{"month":"2024-03","utcOffsetMinutes":0}])")),
              quarn_wiring_test::unknown("cost:summary"));
}

TEST_F(CostChannels, ASaveAnswersWhatItWroteAndTheFileHoldsIt) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    const auto saved = data_of(core.call("cost:set-settings", std::string("[") + kMine + "]"));
    EXPECT_EQ(saved, json(std::string(R"({"settings":)") + kMine +
                          R"(,"estimatedWatts":120,)"
                          R"("estimateBasis":"processor only, no graphics card found"})"));
    EXPECT_EQ(quarn_test::read_file(file()), kMineFile);
    EXPECT_EQ(data_of(core.call("cost:settings")), saved);
    // Nothing else is left in the folder (no temporary file).
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// Settings answered as saved are on the device: synced, renamed, folder synced.
TEST_F(CostChannels, ASaveIsDurableBeforeItIsAnswered) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    quarn_test::SyncLog log;
    const auto saved = data_of(core.call("cost:set-settings", std::string("[") + kMine + "]"));
    EXPECT_TRUE(saved.is_object());
    EXPECT_TRUE(quarn_test::replaced_durably(log, file()));
}

TEST_F(CostChannels, RefusedSettingsLeaveTheFileAsItWas) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    ASSERT_TRUE(
        data_of(core.call("cost:set-settings", std::string("[") + kMine + "]")).is_object());
    auto with = [](std::string_view from, std::string_view to) {
        std::string s = kMine;
        s.replace(s.find(from), from.size(), to);
        return "[" + s + "]";
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"(["cost"])", "invalid_settings: not a settings object"},
        {"[]", "invalid_settings: not a settings object"},
        {"[null]", "invalid_settings: not a settings object"},
        {R"([{"watts":100}])", "invalid_settings: not a settings object"},
        {with(R"("ratePerKwh":0.2)", R"("ratePerKwh":"0.2")"),
         "invalid_settings: not a settings object"},
        {with(R"("saasId":"b")", R"("saasId":"c")"),
         "invalid_settings: the chosen price row is not in the table"},
        {with(R"("watts":500)", R"("watts":0)"),
         "invalid_settings: watts must be between 1 and 5000"},
        {with(R"("ratePerKwh":0.2)", R"("ratePerKwh":11)"),
         "invalid_settings: rate per kWh must be between 0 and 10"},
        {with(R"("currency":"EUR")", R"("currency":"")"),
         "invalid_settings: currency must be 1 to 4 characters"},
    };
    for (const auto& [args, text] : cases) {
        EXPECT_EQ(error_of(core.call("cost:set-settings", args)), text) << args;
        EXPECT_EQ(quarn_test::read_file(file()), kMineFile) << args;
    }
}

TEST_F(CostChannels, ABadFileShowsTheDefaultsAndIsNotTouched) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    std::string orphan_row = kMine;
    orphan_row.replace(orphan_row.find(R"("saasId":"b")"), 12, R"("saasId":"z")");
    const std::string cases[] = {orphan_row, "not json", "[1,2]", R"({"watts":100})", ""};
    for (const auto& content : cases) {
        quarn_test::write_file(file(), content);
        EXPECT_EQ(data_of(core.call("cost:settings")).at("settings"), json(kDefaults)) << content;
        EXPECT_EQ(quarn_test::read_file(file()), content);
    }
}

TEST_F(CostChannels, AFolderInThePlaceOfTheFileReadsAsTheDefaults) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    fs::create_directories(file());
    EXPECT_EQ(data_of(core.call("cost:settings")).at("settings"), json(kDefaults));
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(CostChannels, ConcurrentSavesLeaveOneWholeFile) {
    ASSERT_TRUE(cost_meter::register_from(core.registry(), bundle()));
    std::vector<std::string> records;
    for (int i = 1; i <= 6; ++i) {
        std::string r = kMine;
        r.replace(r.find(R"("watts":500)"), 11, "\"watts\":" + std::to_string(100 * i));
        records.push_back(r);
    }
    std::vector<std::thread> callers;
    std::vector<Value> replies(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        callers.emplace_back(
            [&, i] { replies[i] = core.call("cost:set-settings", "[" + records[i] + "]"); });
    for (auto& t : callers)
        t.join();
    for (const auto& reply : replies)
        EXPECT_TRUE(reply.at("ok").as_bool()) << quarn_json::to_string(reply);
    const auto stored = data_of(core.call("cost:settings")).at("settings");
    EXPECT_NE(std::find_if(records.begin(), records.end(),
                           [&](const std::string& r) { return json(r) == stored; }),
              records.end())
        << quarn_json::to_string(stored);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(CostChannels, AFailedWriteNamesTheSystemError) {
    auto d = bundle();
    d.data_dir = dir / "missing";
    ASSERT_TRUE(cost_meter::register_from(core.registry(), d));
    EXPECT_EQ(error_of(core.call("cost:set-settings", std::string("[") + kMine + "]")),
              "write_failed: No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}
TEST_F(CostChannels, TheSummaryCountsTheTakesThatFinishedInTheMonth) {
    wire_with_library();
    quarn_test::write_file(file(), kMineFile);
    const std::string at_start = take("at-start", std::pair{kMarch - 72000, kMarch});
    take("at-end", std::pair{kApril - 1000, kApril});
    take("no-record", std::nullopt);
    take("february", std::pair{kMarch - 100000, kMarch - 1});
    const std::string phased =
        take("phased", std::pair{kMarch + 10000, kMarch + 500000}, {30000, 6000});
    const auto before = track_files();

    const auto summary =
        data_of(core.call("cost:summary", R"([{"month":"2024-03","utcOffsetMinutes":0}])"));
    ASSERT_TRUE(summary.is_object()) << quarn_json::to_string(summary);
    EXPECT_EQ(summary.at("month"), Value("2024-03"));
    EXPECT_EQ(summary.at("currency"), Value("EUR"));
    EXPECT_EQ(summary.at("watts"), Value(500));
    EXPECT_EQ(summary.at("saasLabel"), Value("Plan B"));
    const auto& takes = summary.at("takes").as_array();
    ASSERT_EQ(takes.size(), 2u) << quarn_json::to_string(summary);
    // Newest first: the phased take finished later in the month.
    EXPECT_EQ(takes[0].at("trackId"), Value(phased));
    EXPECT_EQ(takes[0].at("name"), Value("phased"));
    EXPECT_EQ(takes[0].at("engineSeconds"), Value(36)); // the phases, not the wall time
    EXPECT_EQ(takes[1].at("trackId"), Value(at_start));
    EXPECT_EQ(takes[1].at("finishedAt").to_number<double>(), kMarch);
    EXPECT_EQ(takes[1].at("engineSeconds"), Value(72));
    // 500 W for 72 s is 0.01 kWh, at 0.2 a kWh 0.002.
    EXPECT_NEAR(takes[1].at("kwh").to_number<double>(), 0.01, 1e-12);
    EXPECT_NEAR(takes[1].at("localCost").to_number<double>(), 0.002, 1e-12);
    EXPECT_EQ(takes[1].at("saasEstimate"), Value(0.5));
    EXPECT_EQ(summary.at("engineSeconds"), Value(108));
    EXPECT_NEAR(summary.at("kwh").to_number<double>(), 0.015, 1e-12);
    EXPECT_NEAR(summary.at("saasEstimate").to_number<double>(), 1.0, 1e-12);
    // A set power draw is used as it is: the machine was never probed.
    EXPECT_EQ(facts->probes(), 0);
    // Reading the month rewrote nothing of the library.
    EXPECT_EQ(track_files(), before);

    // The take that ended exactly at April's start is April's.
    const auto april =
        data_of(core.call("cost:summary", R"([{"month":"2024-04","utcOffsetMinutes":0}])"));
    ASSERT_EQ(april.at("takes").as_array().size(), 1u);
    EXPECT_EQ(april.at("takes").at(0).at("name"), Value("at-end"));
    // An hour east of UTC the month starts and ends an hour earlier: February's last take moves
    // in, and the one that ended at UTC midnight of April 1 stays out.
    const auto east =
        data_of(core.call("cost:summary", R"([{"month":"2024-03","utcOffsetMinutes":60}])"));
    std::vector<std::string> names;
    for (const auto& t : east.at("takes").as_array())
        names.emplace_back(t.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"phased", "at-start", "february"}));
    EXPECT_EQ(track_files(), before);
}

TEST_F(CostChannels, WithoutASetPowerDrawTheSummaryUsesTheEstimate) {
    wire_with_library();
    take("one", std::pair{kMarch + 1000, kMarch + 37000});
    const auto summary =
        data_of(core.call("cost:summary", R"([{"month":"2024-03","utcOffsetMinutes":0}])"));
    EXPECT_EQ(summary.at("watts"), Value(120));
    EXPECT_EQ(summary.at("currency"), Value("$"));
    EXPECT_EQ(summary.at("saasLabel"), Value("Hosted generator, monthly plan"));
    ASSERT_EQ(summary.at("takes").as_array().size(), 1u);
    EXPECT_NEAR(summary.at("kwh").to_number<double>(), 120.0 * 36 / 3600000, 1e-15);
    EXPECT_EQ(facts->probes(), 1);
}

TEST_F(CostChannels, AnEmptyMonthAndUnreadableRequests) {
    wire_with_library();
    const auto empty =
        data_of(core.call("cost:summary", R"([{"month":"1999-12","utcOffsetMinutes":-300}])"));
    EXPECT_EQ(empty.at("takes"), Value(quarn_json::Array{}));
    EXPECT_EQ(empty.at("kwh"), Value(0));
    const char* const refused[] = {
        R"([{"month":"2024-13","utcOffsetMinutes":0}])",
        R"([{"month":"2024-3","utcOffsetMinutes":0}])",
        R"([{"month":"2024-03"}])",
        R"([{"month":"2024-03","utcOffsetMinutes":30.5}])",
        R"([{"month":"2024-03","utcOffsetMinutes":900}])",
        R"(["2024-03"])",
        "[]",
    };
    for (const char* args : refused)
        EXPECT_EQ(error_of(core.call("cost:summary", args)), "invalid_month: expected YYYY-MM")
            << args;
}

TEST_F(CostChannels, ATakeWhoseRecordCannotBeReadIsSkipped) {
    wire_with_library();
    const std::string kept = take("kept", std::pair{kMarch + 1000, kMarch + 2000});
    const std::string broken = take("broken", std::pair{kMarch + 3000, kMarch + 4000});
    quarn_test::write_file(library->tracks_root() / broken / "generation.json", "{");
    const auto summary =
        data_of(core.call("cost:summary", R"([{"month":"2024-03","utcOffsetMinutes":0}])"));
    ASSERT_EQ(summary.at("takes").as_array().size(), 1u);
    EXPECT_EQ(summary.at("takes").at(0).at("trackId"), Value(kept));
    EXPECT_EQ(quarn_test::read_file(library->tracks_root() / broken / "generation.json"), "{");
}

} // namespace

} // namespace cost_meter_test
