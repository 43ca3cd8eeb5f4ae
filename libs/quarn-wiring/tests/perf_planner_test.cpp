// "perf:info", "perf:set" and "planner:capabilities" over a real Core server, with the settings
// file and the plug-in store on disk and a machine of a chosen size.
#include "quarn_core/wiring/perf.hpp"
#include "quarn_core/wiring/planner.hpp"

#include "quarn_core/host/machine.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "quarn_sidecar_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_log/log.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

namespace perf_planner_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_core::wiring;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;

Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value(nullptr);
}

std::string read_or_empty(const fs::path& file) {
    if (!fs::exists(file)) return {};
    return quarn_test::read_file(file);
}

// One Core with the perf and planner steps over a data folder and a machine of `cores`.
class MachineChannels : public ::testing::Test {
protected:
    explicit MachineChannels(std::size_t cores = 8)
        : host(std::make_shared<quarn_jobs_test::FixedHost>(cores)),
          facts(quarn_jobs_test::facts_over(host)) {
        fs::create_directories(data());
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path settings_file() const { return data() / "perf-settings.json"; }

    deps::SliceDeps bundle(const fs::path& folder) {
        auto d = deps::SliceDeps::create(folder, identity::ShellIdentity("Quarn", "1.0.0", false),
                                         core.bus(), core.rt.executor());
        d.host_facts = facts;
        return d;
    }
    void wire(const fs::path& folder) {
        ASSERT_TRUE(engine::register_perf(core.registry(), bundle(folder)));
        ASSERT_TRUE(engine::register_planner(core.registry(), bundle(folder)));
    }
    void wire() { wire(data()); }

    quarn_test::TempDir dir;
    std::shared_ptr<quarn_jobs_test::FixedHost> host;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    quarn_wiring_test::CoreServer core;
};

TEST_F(MachineChannels, InfoWithoutADocumentIsBalancedAndWritesNothing) {
    wire();
    EXPECT_EQ(data_of(core.call("perf:info")),
              json(R"({"settings":{"profile":"balanced","customThreads":0},"logicalCores":8,)"
                   R"("threads":{"safe":2,"balanced":6,"max":8}})"));
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST(PerfChannels, ThreadCountsFollowTheMachineSize) {
    const struct {
        std::size_t cores;
        std::uint64_t logical, safe, balanced, max;
    } cases[] = {{1, 1, 1, 1, 1}, {2, 2, 1, 1, 2},     {4, 4, 2, 2, 4}, {8, 8, 2, 6, 8},
                 {9, 9, 3, 7, 9}, {16, 16, 5, 14, 16}, {0, 1, 1, 1, 1}};
    for (const auto& c : cases) {
        quarn_test::TempDir dir;
        quarn_wiring_test::CoreServer core;
        auto d =
            deps::SliceDeps::create(dir.path(), identity::ShellIdentity("Quarn", "1.0.0", false),
                                    core.bus(), core.rt.executor());
        d.host_facts =
            quarn_jobs_test::facts_over(std::make_shared<quarn_jobs_test::FixedHost>(c.cores));
        ASSERT_TRUE(engine::register_perf(core.registry(), d));
        const auto info = data_of(core.call("perf:info"));
        EXPECT_EQ(info.at("logicalCores"), Value(c.logical)) << c.cores;
        EXPECT_EQ(info.at("threads"), json("{\"safe\":" + std::to_string(c.safe) +
                                           ",\"balanced\":" + std::to_string(c.balanced) +
                                           ",\"max\":" + std::to_string(c.max) + "}"))
            << c.cores;
    }
}

TEST_F(MachineChannels, SetStoresTheCountItReadsAndAnswersTheSettingsReadBack) {
    wire();
    const struct {
        const char* argument;
        const char* stored;
    } cases[] = {
        {R"({"profile":"custom","customThreads":3.7})",
         R"({"profile":"custom","customThreads":3})"},
        {R"({"profile":"custom","customThreads":-5})", R"({"profile":"custom","customThreads":0})"},
        {R"({"profile":"custom","customThreads":1000})",
         R"({"profile":"custom","customThreads":8})"},
        {R"({"profile":"max","customThreads":"4"})", R"({"profile":"max","customThreads":0})"},
        {R"({"profile":"custom","customThreads":5,"extra":true})",
         R"({"profile":"custom","customThreads":5})"},
        {R"({"profile":"safe"})", R"({"profile":"safe","customThreads":0})"},
    };
    for (const auto& c : cases) {
        const auto reply = data_of(core.call("perf:set", std::string("[") + c.argument + "]"));
        EXPECT_EQ(reply.at("settings"), json(c.stored)) << c.argument;
        EXPECT_EQ(reply.at("logicalCores"), Value(8)) << c.argument;
        EXPECT_EQ(read_or_empty(settings_file()), c.stored) << c.argument;
        EXPECT_EQ(data_of(core.call("perf:info")).at("settings"), json(c.stored)) << c.argument;
    }
}

TEST_F(MachineChannels, RefusedProfilesLeaveTheDocumentAsItWas) {
    wire();
    ASSERT_TRUE(
        data_of(core.call("perf:set", R"([{"profile":"max","customThreads":2}])")).is_object());
    const std::string before = read_or_empty(settings_file());
    const std::pair<const char*, const char*> cases[] = {
        {R"([{"profile":"Safe"}])", "unknown performance profile: Safe"},
        {R"([{"profile":" safe"}])", "unknown performance profile:  safe"},
        {"[]", "unknown performance profile: undefined"},
        {"[null]", "unknown performance profile: undefined"},
        {R"(["max"])", "unknown performance profile: undefined"},
        {R"([{"customThreads":2}])", "unknown performance profile: undefined"},
        {R"([{"profile":2}])", "unknown performance profile: 2"},
        {R"([{"profile":null}])", "unknown performance profile: null"},
        {R"([{"profile":["a","b"]}])", "unknown performance profile: a,b"},
        {R"([{"profile":{}}])", "unknown performance profile: [object Object]"},
    };
    for (const auto& [args, text] : cases) {
        EXPECT_EQ(error_of(core.call("perf:set", args)), text) << args;
        EXPECT_EQ(read_or_empty(settings_file()), before) << args;
    }
}

TEST_F(MachineChannels, TheHostStartsSidecarsWithTheCountTheChannelsStored) {
    wire();
    ASSERT_TRUE(data_of(core.call("perf:set", R"([{"profile":"safe"}])")).is_object());
    EXPECT_EQ(quarn_core::host::machine::perf_thread_cap(settings_file(), 8), 2u);
    ASSERT_TRUE(
        data_of(core.call("perf:set", R"([{"profile":"custom","customThreads":0}])")).is_object());
    EXPECT_EQ(quarn_core::host::machine::perf_thread_cap(settings_file(), 8), 1u);
    ASSERT_TRUE(
        data_of(core.call("perf:set", R"([{"profile":"custom","customThreads":7}])")).is_object());
    EXPECT_EQ(quarn_core::host::machine::perf_thread_cap(settings_file(), 8), 7u);
}

TEST_F(MachineChannels, DocumentsWrittenByOthersAreReadOnEveryCall) {
    wire();
    const std::pair<const char*, const char*> cases[] = {
        {R"({"profile":"turbo","customThreads":3})", R"({"profile":"balanced","customThreads":3})"},
        {R"({"profile":"max","customThreads":2.5})", R"({"profile":"max","customThreads":0})"},
        {R"({"profile":"custom","customThreads":-1})", R"({"profile":"custom","customThreads":0})"},
        {"not json", R"({"profile":"balanced","customThreads":0})"},
        {R"(["safe"])", R"({"profile":"balanced","customThreads":0})"},
    };
    for (const auto& [document, settings] : cases) {
        quarn_test::write_file(settings_file(), document);
        EXPECT_EQ(data_of(core.call("perf:info")).at("settings"), json(settings)) << document;
        EXPECT_EQ(quarn_test::read_file(settings_file()), document) << document;
    }
    // A damaged document is replaced by the next save; its bytes are kept aside, not lost.
    ASSERT_TRUE(data_of(core.call("perf:set", R"([{"profile":"max"}])")).is_object());
    EXPECT_EQ(quarn_test::read_file(settings_file()), R"({"profile":"max","customThreads":0})");
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(data()))
        if (entry.path().filename() != "perf-settings.json" &&
            entry.path().filename().string().starts_with("perf-settings.json")) {
            ++aside;
            EXPECT_EQ(quarn_test::read_file(entry.path()), R"(["safe"])");
        }
    EXPECT_EQ(aside, 1u);
}

TEST_F(MachineChannels, TheProcessorCountIsFixedAtTheFirstCall) {
    wire();
    EXPECT_EQ(data_of(core.call("perf:info")).at("logicalCores"), Value(8));
    host->set_cores(16);
    EXPECT_EQ(data_of(core.call("perf:set", R"([{"profile":"custom","customThreads":12}])"))
                  .at("settings"),
              json(R"({"profile":"custom","customThreads":8})"));
    EXPECT_EQ(data_of(core.call("perf:info")).at("logicalCores"), Value(8));
}

TEST_F(MachineChannels, AFailedSaveNamesTheSystemError) {
    // The data folder is a file: nothing can be written inside it.
    const fs::path blocked = dir.path() / "blocked";
    quarn_test::write_file(blocked, "x");
    wire(blocked);
    EXPECT_EQ(error_of(core.call("perf:set", R"([{"profile":"max"}])")),
              "could not save performance settings: Not a directory");
    EXPECT_EQ(quarn_test::read_file(blocked), "x");
}

// ---- planner:capabilities -----------------------------------------------------------------------

TEST(PlannerFacts, FreeSpaceInWholeMebibytes) {
    EXPECT_EQ(engine::free_disk_mb(1572864000), 1500u);
    EXPECT_EQ(engine::free_disk_mb(1048575), 0u);
    EXPECT_EQ(engine::free_disk_mb(1048576), 1u);
    EXPECT_EQ(engine::free_disk_mb(std::nullopt), std::nullopt);
}

std::vector<std::string> keys(const Value& object) {
    std::vector<std::string> out;
    for (const auto& member : object.as_object())
        out.emplace_back(member.key());
    return out;
}

TEST_F(MachineChannels, CapabilitiesCarryTheFactsThenThePlan) {
    const fs::path plugins = data() / "plugins";
    quarn_core::host::testing::install_pack(
        plugins, quarn_core::host::testing::PackSpec("vx.engine.one").kind_("engine"));
    quarn_core::host::testing::install_pack(
        plugins, quarn_core::host::testing::PackSpec("vx.engine.idle").kind_("engine").inactive());
    wire();
    const auto reply = data_of(core.call("planner:capabilities"));
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"facts", "plan"}));
    const auto& facts = reply.at("facts");
    EXPECT_EQ(keys(facts), (std::vector<std::string>{"os", "arch", "cpu", "memoryMb", "rosetta",
                                                     "gpus", "freeDiskMb", "installed"}));
    EXPECT_EQ(facts.at("os"), Value("linux"));
    EXPECT_EQ(facts.at("cpu"), Value("Test CPU"));
    EXPECT_EQ(facts.at("memoryMb"), Value(16384));
    EXPECT_EQ(facts.at("gpus"), Value(quarn_json::Array{}));
    EXPECT_TRUE(quarn_json::is_integer(facts.at("freeDiskMb"))) << quarn_json::to_string(facts);
    // Only a pack with an active version counts as installed.
    EXPECT_EQ(facts.at("installed"),
              json(R"([{"pluginId":"vx.engine.one","activeVersion":"1.0.0"}])"));
    const auto& plan = reply.at("plan");
    EXPECT_EQ(keys(plan), (std::vector<std::string>{"jobs", "diskChecked", "installedChecked"}));
    EXPECT_EQ(plan.at("diskChecked"), Value(true));
    EXPECT_EQ(plan.at("installedChecked"), Value(true));
    // The same plan as the planner makes from the facts the channel answered.
    auto read = quarn_json::from_value<quarn_planner::planner::PlannerFacts>(facts);
    ASSERT_TRUE(read);
    auto expected = quarn_planner::planner::plan(*read);
    ASSERT_TRUE(expected);
    EXPECT_EQ(plan, quarn_planner::planner::to_value(*expected));
    EXPECT_EQ(plan.at("jobs").as_array().size(), 6u);
}

TEST_F(MachineChannels, AnUnmeasurableFolderLeavesTheDiskUnchecked) {
    wire(dir.path() / "not-there");
    const auto reply = data_of(core.call("planner:capabilities"));
    EXPECT_EQ(reply.at("facts").at("freeDiskMb"), Value(nullptr));
    EXPECT_EQ(reply.at("plan").at("diskChecked"), Value(false));
    // A missing plug-in folder is an empty store, not an unreadable one.
    EXPECT_EQ(reply.at("facts").at("installed"), Value(quarn_json::Array{}));
    EXPECT_EQ(reply.at("plan").at("installedChecked"), Value(true));
}

TEST_F(MachineChannels, UnreadablePacksStillGiveAPlanAndAWarning) {
    auto log = std::make_shared<quarn_sidecar::testing::RecordingLog>();
    quarn_log::ScopedSink sink(log);
    // The plug-ins folder is a file, so the store cannot be listed.
    quarn_test::write_file(data() / "plugins", "x");
    wire();
    const auto reply = data_of(core.call("planner:capabilities"));
    EXPECT_EQ(reply.at("facts").at("installed"), Value(nullptr));
    EXPECT_EQ(reply.at("plan").at("installedChecked"), Value(false));
    EXPECT_EQ(reply.at("plan").at("diskChecked"), Value(true));
    const auto warnings = log->with_message("planner: installed plugins could not be read");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, quarn_log::Level::Warn);
    EXPECT_TRUE(warnings[0].fields.contains("error"));
}

TEST_F(MachineChannels, TheMachineIsProbedOnceForManyCalls) {
    wire();
    EXPECT_EQ(facts->probes(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(data_of(core.call("planner:capabilities")).is_object());
    EXPECT_EQ(facts->probes(), 1);
}

} // namespace

} // namespace perf_planner_test
