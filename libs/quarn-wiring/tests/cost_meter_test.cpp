// The cost meter channels over a real Core server: the settings file on disk, the power estimate,
// and a month's summary over a track library whose takes carry generation records.
#include "quarn_core/wiring/cost_meter.hpp"

#include "quarn_core/host/engine_runtime.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "wiring_support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_library/provenance.hpp"
#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>

namespace cost_meter_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_hardware::probe::GpuDevice;
using quarn_hardware::probe::GpuVendor;
using quarn_hardware::probe::HardwareReport;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value(nullptr);
}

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

// The defaults as the renderer sees them, written out here rather than taken from the code.
const char* const kDefaults =
    R"({"watts":null,"ratePerKwh":0.15,"currency":"$","saasTable":[)"
    R"({"id":"hosted-plan","label":"Hosted generator, monthly plan",)"
    R"("pricePerTake":0.04,"source":"Typical published plan: about 10 USD for 250 songs",)"
    R"("asOf":"2026-11"},)"
    R"({"id":"hosted-credits","label":"Hosted generator, credit packs","pricePerTake":0.1,)"
    R"("source":"Typical published credit pack price per song","asOf":"2026-11"}],)"
    R"("saasId":"hosted-plan"})";

const char* const kMine =
    R"({"watts":500,"ratePerKwh":0.2,"currency":"EUR","saasTable":[)"
    R"({"id":"a","label":"Plan A","pricePerTake":0.05,"source":"list","asOf":"2024-01"},)"
    R"({"id":"b","label":"Plan B","pricePerTake":0.5,"source":"list","asOf":"2024-01"}],)"
    R"("saasId":"b"})";

// The file as the store writes it: two-space indentation, no final newline.
const char* const kMineFile = R"({
  "watts": 500,
  "ratePerKwh": 0.2,
  "currency": "EUR",
  "saasTable": [
    {
      "id": "a",
      "label": "Plan A",
      "pricePerTake": 0.05,
      "source": "list",
      "asOf": "2024-01"
    },
    {
      "id": "b",
      "label": "Plan B",
      "pricePerTake": 0.5,
      "source": "list",
      "asOf": "2024-01"
    }
  ],
  "saasId": "b"
})";

class CostChannels : public quarn_core::host::testing::HostFixture {
protected:
    CostChannels()
        : facts(quarn_jobs_test::facts_over(std::make_shared<quarn_jobs_test::FixedHost>(8))) {
        fs::create_directories(data());
    }

    fs::path file() const { return data() / "cost-meter.json"; }

    deps::SliceDeps bundle() {
        auto d = deps::SliceDeps::create(data(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                         core.bus(), core.rt.executor());
        d.host_facts = facts;
        return d;
    }
    // The three channels; "cost:summary" over the Core host's track library.
    void wire_with_library() {
        runtime = make_runtime();
        auto d = bundle().with_engines(*runtime);
        ASSERT_TRUE(d.track_library);
        library = d.track_library->library;
        ASSERT_TRUE(cost_meter::register_from(core.registry(), d));
    }

    // A generated take whose record says it ran from `started` to `finished` (milliseconds).
    std::string take(const std::string& prompt, std::optional<std::pair<double, double>> run,
                     std::vector<double> phases = {}) {
        const auto frames = std::size_t{4800};
        std::vector<double> samples(frames * 2, 0.1);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts_of = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts_of);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = prompt;
        request.requested_duration_sec = 0.1;
        auto saved = rt.sync([&] {
            return library->add_generated_track(
                request, std::vector<std::byte>(wav.begin(), wav.end()), *facts_of, {});
        });
        EXPECT_TRUE(saved) << saved.error().display();
        if (!saved) return {};
        if (run) {
            quarn_library::provenance::GenerationEvidenceInput e;
            e.job_id = "job-" + prompt;
            e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
            e.request = json(R"({"prompt":"p","durationSec":30,"preset":"default"})");
            e.resolved_synth_text = R"({"seed":42})";
            e.started_at = run->first;
            e.finished_at = run->second;
            for (std::size_t i = 0; i < phases.size(); ++i) {
                quarn_library::provenance::GenerationPhaseTiming phase;
                phase.phase = i == 0
                                  ? quarn_contract::generation_record::GenerationPhaseName::Lm
                                  : quarn_contract::generation_record::GenerationPhaseName::Synth;
                phase.started_at = *quarn_json::Finite::make(run->first);
                phase.finished_at = *quarn_json::Finite::make(run->first + phases[i]);
                phase.duration_ms = *quarn_json::Finite::make(phases[i]);
                e.phases.push_back(phase);
            }
            auto stored =
                rt.sync([&] { return library->save_track_generation(saved->id, std::move(e)); });
            EXPECT_TRUE(stored) << stored.error().display();
        }
        return saved->id;
    }

    // Every file under the tracks folder, with its bytes.
    std::map<fs::path, std::string> track_files() const {
        std::map<fs::path, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(library->tracks_root()))
            if (entry.is_regular_file()) out[entry.path()] = quarn_test::read_file(entry.path());
        return out;
    }

    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::shared_ptr<quarn_library::service::Library> library;
};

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

// 2024-03 in UTC: [1709251200000, 1711929600000).
constexpr double kMarch = 1709251200000;
constexpr double kApril = 1711929600000;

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

// A track of a library written out by hand, as a user's disk may hold it: its record's run and
// phases (none: no record), and what is wrong with its files.
enum class Shape {
    Plain,
    DamagedRecord, // the record is not JSON
    ForeignRecord, // the record is another track's
    LinkedRecord,  // the record is a link to a valid copy of itself
    LinkedFolder,  // the track folder is a link to a folder holding its files
    NoAudio,       // the audio file is gone
    Trashed,       // the track is in the trash
    OtherSpelling, // the stored audio path has a "." piece
    OutsidePath,   // the stored audio path is not in the track's folder
    HandTimes,     // the run and phases were written into the record by hand
};

struct ShelfTake {
    const char* name;
    double created; // milliseconds
    std::optional<std::pair<double, double>> run;
    std::vector<double> phases;
    Shape shape = Shape::Plain;
};

// The takes of the table's libraries. Ids come from the creation times, so the answers are the
// same on every run.
constexpr double kDay = 86400000;

const std::vector<ShelfTake> kShelf = {
    {"phased",
     kMarch + 21 * kDay,
     std::pair{kMarch + 20 * kDay, kMarch + 20 * kDay + 490000},
     {30000, 6000}},
    {"wall clock",
     kMarch + 11 * kDay,
     std::pair{kMarch + 10 * kDay, kMarch + 10 * kDay + 72000},
     {}},
    {"same finish, older",
     kMarch + 16 * kDay,
     std::pair{kMarch + 15 * kDay - 670000, kMarch + 15 * kDay},
     {}},
    {"same finish, newer",
     kMarch + 16.5 * kDay,
     std::pair{kMarch + 15 * kDay - 40000, kMarch + 15 * kDay},
     {1500.5}},
    {"no record", kMarch + 6e6, std::nullopt, {}},
    {"damaged", kMarch + 5e6, std::pair{kMarch + 1000, kMarch + 2000}, {}, Shape::DamagedRecord},
    {"foreign", kMarch + 4.9e6, std::pair{kMarch + 1000, kMarch + 2000}, {}, Shape::ForeignRecord},
    {"linked record",
     kMarch + 4.8e6,
     std::pair{kMarch + 1000, kMarch + 2000},
     {},
     Shape::LinkedRecord},
    {"linked folder",
     kMarch + 4.7e6,
     std::pair{kMarch + 1000, kMarch + 2000},
     {},
     Shape::LinkedFolder},
    {"no audio", kMarch + 4.6e6, std::pair{kMarch + 1000, kMarch + 2000}, {}, Shape::NoAudio},
    {"trashed",
     kMarch + 26 * kDay,
     std::pair{kMarch + 25 * kDay, kMarch + 25 * kDay + 60000},
     {},
     Shape::Trashed},
    {"other spelling",
     kMarch + 6 * kDay,
     std::pair{kMarch + 5 * kDay, kMarch + 5 * kDay + 1000},
     {},
     Shape::OtherSpelling},
    {"outside", kMarch + 4.3e6, std::pair{kMarch + 5000, kMarch + 6000}, {}, Shape::OutsidePath},
    {"february", kMarch - 9e6, std::pair{kMarch - 100000, kMarch - 1}, {}},
    {"mid february",
     kMarch - 10 * kDay,
     std::pair{kMarch - 12 * kDay, kMarch - 12 * kDay + 9000},
     {}},
    {"at start", kMarch - 8e6, std::pair{kMarch - 72000, kMarch}, {}},
    {"at end", kApril - 1e6, std::pair{kApril - 1000, kApril}, {}},
    {"no time", kMarch + 3e6, std::pair{kMarch + 7000, kMarch + 7000}, {}},
    {"ran backwards", kMarch + 2e6, std::pair{kMarch + 9000, kMarch + 8000}, {}, Shape::HandTimes},
    {"negative phases",
     kMarch + 1e6,
     std::pair{kMarch + 1000, kMarch + 90000},
     {-5, 2},
     Shape::HandTimes},
    {"fractions", kMarch + 0.5e6, std::pair{kMarch + 1000, kMarch + 1234.5}, {1234.5, 0.25, 7}},
    {"Nacht \u2014 \"quoted\" \\ tab\t \u00e9",
     kMarch + 0.25e6,
     std::pair{kMarch + 1000, kMarch + 13000},
     {}},
};

class CostSummaryAnswers : public CostChannels {
protected:
    static std::string shelf_id(std::size_t i, double created) {
        const std::vector<unsigned char> random{
            static_cast<unsigned char>(i), 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        return quarn_library::identity::make_ulid(created, random);
    }

    // Writes the takes' folders, records and "library.json" beneath the library's root, before
    // the library has read its document.
    void shelve(const std::vector<ShelfTake>& takes) {
        namespace lib = quarn_library;
        const fs::path root = library->tracks_root();
        fs::create_directories(root);
        const auto frames = std::size_t{4800};
        const std::vector<double> samples(frames * 2, 0.1);
        const auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        const auto facts_of = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        ASSERT_TRUE(facts_of);
        lib::store::LibraryData doc;
        for (std::size_t i = 0; i < takes.size(); ++i) {
            const ShelfTake& take = takes[i];
            lib::store::TrackRecord t;
            t.id = shelf_id(i, take.created);
            t.created_at = *quarn_json::Finite::make(take.created);
            t.updated_at = t.created_at;
            t.name = take.name;
            t.prompt = take.name;
            t.duration_sec = facts_of->duration_sec.value();
            t.audio = lib::json::from_serialize(*facts_of);
            t.file_path = (root / t.id / "audio.wav").string();
            t.format = "wav";
            if (take.shape == Shape::Trashed) t.trashed_at = take.created + 1;
            fs::create_directories(root / t.id);
            quarn_test::write_file(
                root / t.id / "audio.wav",
                std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
            if (take.run) {
                auto storage = lib::paths::track_storage_blocking(root, t.id, t.file_path);
                ASSERT_TRUE(storage) << storage.error().display();
                lib::provenance::GenerationEvidenceInput e;
                e.job_id = "job-" + std::to_string(i);
                e.engine = {"vx.quarn.engine.test", std::string("1.0.0")};
                e.request = json(R"({"prompt":"p","durationSec":30,"preset":"default"})");
                e.resolved_synth_text = R"({"seed":42})";
                e.started_at = take.run->first;
                e.finished_at = take.run->second;
                // The library writes only runs that make sense: these are put in by hand below.
                const bool by_hand = take.shape == Shape::HandTimes;
                if (by_hand) e.started_at = e.finished_at - 1000;
                for (std::size_t p = 0; p < take.phases.size() && !by_hand; ++p) {
                    lib::provenance::GenerationPhaseTiming phase;
                    phase.phase =
                        p == 0 ? quarn_contract::generation_record::GenerationPhaseName::Lm
                               : quarn_contract::generation_record::GenerationPhaseName::Synth;
                    phase.started_at = *quarn_json::Finite::make(take.run->first);
                    phase.finished_at = *quarn_json::Finite::make(take.run->first + take.phases[p]);
                    phase.duration_ms = *quarn_json::Finite::make(take.phases[p]);
                    e.phases.push_back(phase);
                }
                auto written = rt.sync(
                    [&] { return lib::provenance::write_generation_record(*storage, t, e); });
                ASSERT_TRUE(written) << take.name << ": " << written.error().display();
            }
            const fs::path folder = root / t.id;
            const fs::path record = folder / "generation.json";
            switch (take.shape) {
            case Shape::HandTimes: {
                Value edited = json(quarn_test::read_file(record));
                auto& o = edited.as_object();
                o["startedAt"] = take.run->first;
                boost::json::array phases;
                for (double ms : take.phases)
                    phases.push_back(boost::json::object{{"phase", "synth"},
                                                         {"startedAt", take.run->first},
                                                         {"finishedAt", take.run->first + ms},
                                                         {"durationMs", ms}});
                o["phases"] = std::move(phases);
                quarn_test::write_file(record, quarn_json::to_string(edited));
                break;
            }
            case Shape::DamagedRecord:
                quarn_test::write_file(record, "{");
                break;
            case Shape::ForeignRecord: {
                std::string text = quarn_test::read_file(record);
                const auto at = text.find(t.id);
                ASSERT_NE(at, std::string::npos);
                text.replace(at, t.id.size(), shelf_id(0, takes[0].created));
                quarn_test::write_file(record, text);
                break;
            }
            case Shape::LinkedRecord:
                fs::rename(record, dir / (t.id + ".json"));
                fs::create_symlink(dir / (t.id + ".json"), record);
                break;
            case Shape::LinkedFolder:
                fs::rename(folder, dir / t.id);
                fs::create_directory_symlink(dir / t.id, folder);
                break;
            case Shape::NoAudio:
                fs::remove(folder / "audio.wav");
                break;
            case Shape::OtherSpelling:
                t.file_path = (root / "." / t.id / "audio.wav").string();
                break;
            case Shape::OutsidePath:
                t.file_path = (root / "audio.wav").string();
                break;
            default:
                break;
            }
            doc.tracks.push_back(std::move(t));
        }
        quarn_test::write_file(root / "library.json", lib::store::serialize_document(doc));
    }

    std::string answer(const std::string& month, int offset) {
        const std::string args =
            R"([{"month":")" + month + R"(","utcOffsetMinutes":)" + std::to_string(offset) + "}]";
        return quarn_json::to_string(data_of(core.call("cost:summary", args)));
    }

    fs::path folder_of(std::size_t i) const {
        return library->tracks_root() / shelf_id(i, kShelf[i].created);
    }
};

// The clock that stamps files has moved past every change made so far: a pass over the records
// from now on remembers what it reads of them.
void wait_for_next_tick() {
    timespec written{};
    ::clock_gettime(CLOCK_REALTIME, &written);
    timespec now{};
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < written.tv_sec ||
             (now.tv_sec == written.tv_sec && now.tv_nsec <= written.tv_nsec));
}

// The card's answers, one a line: the step of the library's changes, the month, the offset, the
// settings ("mine" or "defaults") and the answer's text.
struct KnownAnswer {
    int step;
    std::string month;
    int offset;
    bool mine;
    std::string text;
};

std::vector<KnownAnswer> known_answers() {
    std::vector<KnownAnswer> out;
    std::istringstream lines(
        quarn_test::read_file(fs::path(QUARN_WIRING_TEST_DATA) / "cost_summary_answers.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#') continue;
        std::istringstream fields(line);
        KnownAnswer a;
        std::string settings;
        fields >> a.step >> a.month >> a.offset >> settings;
        fields.get();
        std::getline(fields, a.text);
        a.mine = settings == "mine";
        out.push_back(std::move(a));
    }
    return out;
}

// The answers over a library of takes of every shape, each asked twice (the second pass over
// records read already), then again after changes made by hand in the track folders, byte for
// byte as the card has always answered them.
TEST_F(CostSummaryAnswers, EachLibraryAnswersAsItAlwaysHas) {
    wire_with_library();
    shelve(kShelf);
    const auto answers = known_answers();
    ASSERT_FALSE(answers.empty());
    auto index_of = [](std::string_view name) {
        for (std::size_t i = 0; i < kShelf.size(); ++i)
            if (kShelf[i].name == name) return i;
        ADD_FAILURE() << name;
        return std::size_t{0};
    };
    int step = 0;
    for (const auto& a : answers) {
        if (a.step != step) {
            ASSERT_EQ(a.step, step + 1);
            step = a.step;
            // Changes outside the program: seen by the next answer.
            const fs::path wall = folder_of(index_of("wall clock"));
            std::string text = quarn_test::read_file(wall / "generation.json");
            const std::string finished = quarn_json::json_number_text(kMarch + 10 * kDay + 72000);
            const auto at = text.find(finished, text.find("\"finishedAt\""));
            ASSERT_NE(at, std::string::npos);
            text.replace(at, finished.size(),
                         quarn_json::json_number_text(kMarch + 10 * kDay + 72001));
            quarn_test::write_file(wall / "generation.json", text);
            fs::remove(folder_of(index_of("phased")) / "audio.wav");
            const fs::path linked = folder_of(index_of("linked record")) / "generation.json";
            const std::string kept = quarn_test::read_file(linked);
            fs::remove(linked);
            quarn_test::write_file(linked, kept);
            const fs::path moved = folder_of(index_of("at start"));
            fs::rename(moved, dir / "moved");
            fs::create_directory_symlink(dir / "moved", moved);
            fs::remove(folder_of(index_of("fractions")) / "generation.json");
        }
        if (a.mine)
            quarn_test::write_file(file(), kMineFile);
        else
            fs::remove(file());
        EXPECT_EQ(answer(a.month, a.offset), a.text) << a.step << " " << a.month << " " << a.offset;
        wait_for_next_tick();
        EXPECT_EQ(answer(a.month, a.offset), a.text)
            << "again: " << a.step << " " << a.month << " " << a.offset;
    }
    EXPECT_EQ(step, 1);
}

TEST_F(CostSummaryAnswers, AnEmptyLibraryAnswersNoTakes) {
    wire_with_library();
    quarn_test::write_file(file(), kMineFile);
    EXPECT_EQ(answer("2024-03", 0),
              R"({"month":"2024-03","currency":"EUR","watts":500,"ratePerKwh":0.2,)"
              R"("saasLabel":"Plan B","takes":[],"engineSeconds":0,"kwh":0,"localCost":0,)"
              R"("saasEstimate":0,"saved":0})");
}

} // namespace

} // namespace cost_meter_test
