// The planner over the built-in table: a table of machines and job kinds with the plan or the
// refusal sentence, the facts record, the plan's JSON form and the wording helpers.
#include "quarn_planner/planner.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace planner_test {

namespace {

using namespace quarn_planner::planner;
using quarn_contract::recommend::Accelerator;
using quarn_hardware::probe::GpuDevice;

GpuDevice gpu(std::string name, GpuVendor vendor, std::optional<std::uint64_t> mb,
              std::vector<Accelerator> apis) {
    return GpuDevice{std::move(name), vendor, mb, false, std::move(apis), std::nullopt};
}

PlannerFacts machine(std::string os, std::string arch, std::uint64_t memory_mb,
                     std::vector<GpuDevice> gpus, std::optional<std::uint64_t> free_disk_mb,
                     std::optional<std::vector<std::string>> installed = std::nullopt) {
    PlannerFacts f;
    f.report.os = std::move(os);
    f.report.arch = std::move(arch);
    f.report.memory_mb = memory_mb;
    f.report.gpus = std::move(gpus);
    f.free_disk_mb = free_disk_mb;
    if (installed) {
        f.installed.emplace();
        for (auto& id : *installed)
            f.installed->push_back(InstalledPack{std::move(id), "1.0.0"});
    }
    return f;
}

Plan plan_of(const PlannerFacts& facts) {
    auto p = plan(facts);
    EXPECT_OK(p);
    return p ? *p : Plan{};
}

const JobPlan& job(const Plan& p, JobKind kind) {
    return p.jobs.at(static_cast<std::size_t>(kind));
}

// "runnable <id>", "runnable-degraded <id> | <why>" or "not-runnable | <reason>".
std::string outcome(const JobPlan& j) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, Runnable>)
                return "runnable " + o.recipe.id;
            else if constexpr (std::is_same_v<O, RunnableDegraded>)
                return "runnable-degraded " + o.recipe.id + " | " + o.why;
            else
                return "not-runnable | " + o.reason;
        },
        j.outcome);
}

std::vector<std::string> opt_in(const JobPlan& j) {
    std::vector<std::string> ids;
    for (const auto& r : j.opt_in)
        ids.push_back(r.id);
    return ids;
}

std::string reason_of(const JobPlan& j, std::string_view id) {
    for (const auto& s : j.skipped)
        if (s.recipe_id == id) return s.reason;
    return "(not skipped)";
}

const std::string kNoGraphics = "No graphics card that Quarn can use for making songs was found.";
const std::string kStemsWindowsOnly =
    "HTDemucs on your processor is available for Windows x64 only; this computer is Linux x64.";

TEST(Planner, MachinesAndJobKinds) {
    const auto rtx = [](std::uint64_t mb) {
        return gpu("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, mb, {Accelerator::Cuda});
    };
    struct Case {
        const char* what;
        PlannerFacts facts;
        JobKind kind;
        std::string outcome;
        std::vector<std::string> opt_in;
    } cases[] = {
        {"Linux, 12 GB NVIDIA card, room on disk",
         machine("linux", "x64", 32768, {rtx(12288)}, 100000),
         JobKind::Song,
         "runnable song.ralvox-ace.cuda",
         {"song.ralvox-yue2.cuda"}},
        {"Linux, 12 GB card, 5000 MB free",
         machine("linux", "x64", 32768, {rtx(12288)}, 5000),
         JobKind::Song,
         "not-runnable | ACE-Step on your processor needs about 6.2 GB of free disk space, and "
         "this computer has 4.8 GB free.",
         {"song.ralvox-yue2.cuda"}},
        {"Linux without a graphics card",
         machine("linux", "x64", 32768, {}, 100000),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | " + kNoGraphics,
         {}},
        {"Linux without a graphics card, disk unknown",
         machine("linux", "x64", 32768, {}, std::nullopt),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | " + kNoGraphics,
         {}},
        {"Linux, 6 GB card: the memory sentence explains the fallback",
         machine("linux", "x64", 32768,
                 {gpu("Card A", GpuVendor::Nvidia, 6144, {Accelerator::Cuda})}, 100000),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | The compact ACE-Step build on your NVIDIA card "
         "needs about 8 GB of graphics memory, and your Card A has 6 GB.",
         {"song.ralvox-yue2.cuda"}},
        {"Linux, 6 GB card and 6 GB Vulkan card: the later memory blocker wins",
         machine("linux", "x64", 32768,
                 {gpu("Card A", GpuVendor::Nvidia, 6144, {Accelerator::Cuda}),
                  gpu("Card B", GpuVendor::Amd, 6144, {Accelerator::Vulkan})},
                 100000),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | The compact ACE-Step build on your graphics card "
         "needs about 8 GB of graphics memory, and your Card B has 6 GB.",
         {"song.ralvox-yue2.cuda"}},
        {"Linux, card of unknown memory: the generic sentence",
         machine("linux", "x64", 32768,
                 {gpu("Mystery", GpuVendor::Nvidia, std::nullopt, {Accelerator::Cuda})}, 100000),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | " + kNoGraphics,
         {}},
        {"Linux, 8 GB Vulkan card",
         machine("linux", "x64", 16384,
                 {gpu("AMD Radeon RX 7600", GpuVendor::Amd, 8192, {Accelerator::Vulkan})}, 100000),
         JobKind::Song,
         "runnable song.ralvox-ace.vulkan",
         {}},
        {"Linux, too little memory for anything",
         machine("linux", "x64", 8192, {}, 100000),
         JobKind::Song,
         "not-runnable | ACE-Step on your processor needs about 16 GB of memory, and this "
         "computer has 8 GB.",
         {}},
        {"Linux, 1 MB short of 15 GB of memory",
         machine("linux", "x64", 15359, {}, 100000),
         JobKind::Song,
         "not-runnable | ACE-Step on your processor needs about 16 GB of memory, and this "
         "computer has 14.9 GB.",
         {}},
        {"Linux, exactly 15 GB of memory",
         machine("linux", "x64", 15360, {}, 100000),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | " + kNoGraphics,
         {}},
        {"Windows, 12 GB card: the full engine",
         machine("win32", "x64", 32768, {rtx(12288)}, 100000),
         JobKind::Song,
         "runnable song.acestep-full.cuda",
         {"song.ralvox-yue2.cuda"}},
        {"Windows, 11.5 GB card exactly",
         machine("win32", "x64", 32768, {rtx(11776)}, 100000),
         JobKind::Song,
         "runnable song.acestep-full.cuda",
         {"song.ralvox-yue2.cuda"}},
        {"Windows, 11775 MB card",
         machine("win32", "x64", 32768, {rtx(11775)}, 100000),
         JobKind::Song,
         "runnable song.ralvox-ace.cuda",
         {"song.ralvox-yue2.cuda"}},
        {"Apple Silicon, 21 GB budget",
         machine("darwin", "arm64", 32768,
                 {gpu("Apple M2 Pro", GpuVendor::Apple, 21845, {Accelerator::Metal})}, 100000),
         JobKind::Song,
         "runnable song.ralvox-ace.metal",
         {"song.ralvox-yue2.metal"}},
        {"Apple Silicon, small budget",
         machine("darwin", "arm64", 8192,
                 {gpu("Apple M1", GpuVendor::Apple, 5461, {Accelerator::Metal})}, 100000),
         JobKind::Song,
         "not-runnable | ACE-Step on your processor needs about 16 GB of memory, and this "
         "computer has 8 GB.",
         {"song.ralvox-yue2.metal"}},
        {"Intel Mac",
         machine("darwin", "x64", 32768, {}, 100000),
         JobKind::Song,
         "runnable-degraded song.ralvox-ace.cpu | " + kNoGraphics,
         {}},
        {"stems on Linux",
         machine("linux", "x64", 32768, {rtx(12288)}, 100000),
         JobKind::Stems,
         "not-runnable | " + kStemsWindowsOnly,
         {}},
        {"stems on Windows with a card",
         machine("win32", "x64", 32768, {rtx(12288)}, 100000),
         JobKind::Stems,
         "runnable stems.htdemucs.cuda",
         {}},
        {"stems on Windows without a card",
         machine("win32", "x64", 32768, {}, 100000),
         JobKind::Stems,
         "runnable-degraded stems.htdemucs.cpu | No graphics card that Quarn can use for "
         "splitting stems was found.",
         {}},
        {"stems on Windows, 50 MB free",
         machine("win32", "x64", 32768, {rtx(12288)}, 50),
         JobKind::Stems,
         "not-runnable | HTDemucs on your processor needs about 84 MB of free disk space, and "
         "this computer has 50 MB free.",
         {}},
        {"loops anywhere",
         machine("win32", "x64", 65536, {rtx(24576)}, 1000000),
         JobKind::SfxLoop,
         "not-runnable | Quarn has no engine for loops and sound effects yet. Stable Audio 3 is "
         "the candidate, but it has not been tested or packaged.",
         {}},
        {"images",
         machine("linux", "x64", 32768, {}, 100000),
         JobKind::Image,
         "not-runnable | Quarn cannot make images yet. Cover generation is planned through a "
         "cloud provider and is not built.",
         {}},
        {"sprite sheets",
         machine("linux", "x64", 32768, {}, 100000),
         JobKind::SpriteSheet,
         "not-runnable | Quarn cannot make sprite sheets yet. No recipe for them exists.",
         {}},
        {"video",
         machine("linux", "x64", 32768, {}, 100000),
         JobKind::VideoShot,
         "not-runnable | Quarn cannot make video yet. No recipe for it exists.",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = plan_of(c.facts);
        ASSERT_EQ(p.jobs.size(), 6u);
        const auto& j = job(p, c.kind);
        EXPECT_EQ(j.kind, c.kind);
        EXPECT_EQ(outcome(j), c.outcome);
        EXPECT_EQ(opt_in(j), c.opt_in);
    }
}

TEST(Planner, SkippedRecipesSayWhy) {
    const auto card = gpu("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, {Accelerator::Cuda});
    auto p = plan_of(machine("linux", "x64", 32768, {card}, 100000));
    const auto& song = job(p, JobKind::Song);
    std::vector<std::string> skipped;
    for (const auto& s : song.skipped)
        skipped.push_back(s.recipe_id);
    EXPECT_EQ(skipped,
              (std::vector<std::string>{"song.acestep-full.cuda", "song.ralvox-ace.metal",
                                        "song.ralvox-ace.vulkan", "song.ralvox-yue2.metal"}));
    EXPECT_EQ(reason_of(song, "song.acestep-full.cuda"),
              "The full ACE-Step 1.5 engine is available for Windows x64 only; this computer is "
              "Linux x64.");
    EXPECT_EQ(reason_of(song, "song.ralvox-ace.metal"),
              "ACE-Step on Apple Silicon is available for macOS (Apple Silicon) only; this "
              "computer is Linux x64.");
    EXPECT_EQ(reason_of(song, "song.ralvox-ace.vulkan"),
              "The compact ACE-Step build on your graphics card needs a graphics card that works "
              "through Vulkan, and none was found.");
    EXPECT_EQ(reason_of(song, "song.ralvox-yue2.metal"),
              "YuE2 on Apple Silicon is available for macOS (Apple Silicon) only; this computer is "
              "Linux x64.");
    EXPECT_FALSE(p.installed_checked);
    EXPECT_TRUE(p.disk_checked);
    for (const auto& j : p.jobs) {
        for (const auto& r : j.opt_in) {
            EXPECT_FALSE(r.installed) << "no installed list: the flag is left out";
        }
        if (const auto* run = std::get_if<Runnable>(&j.outcome)) {
            EXPECT_FALSE(run->recipe.installed);
        }
    }

    p = plan_of(machine("linux", "x64", 32768, {card}, 5000));
    const auto& tight = job(p, JobKind::Song);
    EXPECT_EQ(reason_of(tight, "song.ralvox-ace.cuda"),
              "The compact ACE-Step build on your NVIDIA card needs about 7.1 GB of free disk "
              "space, and this computer has 4.8 GB free.");
    EXPECT_EQ(reason_of(tight, "song.ralvox-ace.cpu"),
              "ACE-Step on your processor needs about 6.2 GB of free disk space, and this "
              "computer has 4.8 GB free.");
    EXPECT_EQ(reason_of(tight, "song.ralvox-yue2.cuda"), "(not skipped)") << "4638.72 MB fits";

    p = plan_of(machine("linux", "x64", 32768, {}, 100000));
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-ace.cuda"),
              "The compact ACE-Step build on your NVIDIA card needs an NVIDIA graphics card, and "
              "none was found.");
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-yue2.cuda"),
              "YuE2 on your NVIDIA card needs an NVIDIA graphics card, and none was found.")
        << "licence recipes that fail are skipped too";

    p = plan_of(machine("darwin", "arm64", 32768, {}, 100000));
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-ace.metal"),
              "ACE-Step on Apple Silicon needs Apple Silicon graphics, and none was found.");

    p = plan_of(machine("linux", "x64", 32768,
                        {gpu("Mystery", GpuVendor::Nvidia, std::nullopt, {Accelerator::Cuda})},
                        100000));
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-ace.cuda"),
              "The compact ACE-Step build on your NVIDIA card needs about 8 GB of graphics memory, "
              "and Quarn could not read how much your Mystery has.");
    const auto sfx = job(p, JobKind::SfxLoop);
    ASSERT_EQ(sfx.skipped.size(), 1u);
    EXPECT_EQ(sfx.skipped[0].reason,
              "Quarn has no engine for loops and sound effects yet. Stable Audio 3 is the "
              "candidate, but it has not been tested or packaged.");
    EXPECT_TRUE(sfx.opt_in.empty());
}

TEST(Planner, ChoosesTheLargestMatchingDevice) {
    const auto cuda = [](std::string name, std::optional<std::uint64_t> mb) {
        return gpu(std::move(name), GpuVendor::Nvidia, mb, {Accelerator::Cuda});
    };
    // The 6 GB card is listed first, the 12 GB one is used.
    auto p =
        plan_of(machine("linux", "x64", 32768, {cuda("Small", 6144), cuda("Big", 12288)}, 100000));
    EXPECT_EQ(outcome(job(p, JobKind::Song)), "runnable song.ralvox-ace.cuda");
    // Equal memory: the first is named in the sentence.
    p = plan_of(
        machine("linux", "x64", 32768, {cuda("First", 6144), cuda("Second", 6144)}, 100000));
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-ace.cuda"),
              "The compact ACE-Step build on your NVIDIA card needs about 8 GB of graphics memory, "
              "and your First has 6 GB.");
    // Unknown memory stays chosen unless a later device has known memory above 0.
    p = plan_of(
        machine("linux", "x64", 32768, {cuda("Unknown", std::nullopt), cuda("Zero", 0)}, 100000));
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-ace.cuda"),
              "The compact ACE-Step build on your NVIDIA card needs about 8 GB of graphics memory, "
              "and Quarn could not read how much your Unknown has.");
    p = plan_of(
        machine("linux", "x64", 32768, {cuda("Unknown", std::nullopt), cuda("Tiny", 512)}, 100000));
    EXPECT_EQ(reason_of(job(p, JobKind::Song), "song.ralvox-ace.cuda"),
              "The compact ACE-Step build on your NVIDIA card needs about 8 GB of graphics memory, "
              "and your Tiny has 512 MB.");
    // A vendor recipe takes the first device of that vendor, whatever its interfaces.
    p = plan_of(machine("darwin", "arm64", 32768,
                        {gpu("Apple M2", GpuVendor::Apple, 8192, {}),
                         gpu("Apple M2 Max", GpuVendor::Apple, 65536, {Accelerator::Metal})},
                        100000));
    EXPECT_EQ(
        reason_of(job(p, JobKind::Song), "song.ralvox-ace.metal"),
        "ACE-Step on Apple Silicon needs about 9 GB of graphics memory, and your Apple M2 has "
        "8 GB.");
}

TEST(Planner, InstalledPacksNeedNoDisk) {
    const auto card = gpu("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, {Accelerator::Cuda});
    auto p = plan_of(machine("linux", "x64", 32768, {card}, 0,
                             std::vector<std::string>{"vx.quarn.engine.ralvox-ace"}));
    const auto& song = job(p, JobKind::Song);
    ASSERT_EQ(outcome(song), "runnable song.ralvox-ace.cuda");
    EXPECT_EQ(std::get<Runnable>(song.outcome).recipe.installed, true);
    EXPECT_TRUE(song.opt_in.empty()) << "the YuE2 pack is not installed and does not fit";
    EXPECT_EQ(reason_of(song, "song.ralvox-yue2.cuda"),
              "YuE2 on your NVIDIA card needs about 4.6 GB of free disk space, and this computer "
              "has 0 MB free.");
    EXPECT_TRUE(p.installed_checked);
    EXPECT_TRUE(p.disk_checked);

    // An installed list without that pack: the flag is false.
    p = plan_of(machine("linux", "x64", 32768, {card}, 100000, std::vector<std::string>{}));
    EXPECT_EQ(std::get<Runnable>(job(p, JobKind::Song).outcome).recipe.installed, false);
    EXPECT_EQ(job(p, JobKind::Song).opt_in.at(0).installed, false);
    // A recipe without a pack is never installed; the plain copy leaves the flag unknown.
    Recipe no_pack;
    no_pack.id = "free";
    no_pack.label = "l";
    no_pack.availability = Availability::Available;
    JobRequirements kind{JobKind::Song, "making songs", std::nullopt, std::nullopt, {no_pack}};
    const auto j = plan_job(kind, machine("linux", "x64", 1, {}, 0, std::vector<std::string>{""}));
    EXPECT_EQ(std::get<Runnable>(j.outcome).recipe.installed, false);
    EXPECT_EQ(RecipeRef::from(no_pack).installed, std::nullopt);
}

TEST(Planner, LicenceRecipesAreNeverChosen) {
    // Every recipe without a licence notice fails; YuE2 passes and is only offered.
    const auto small = gpu("Small", GpuVendor::Nvidia, 6144, {Accelerator::Cuda});
    const auto p = plan_of(machine("linux", "x64", 8192, {small}, 100000));
    const auto& song = job(p, JobKind::Song);
    EXPECT_EQ(outcome(song),
              "not-runnable | ACE-Step on your processor needs about 16 GB of memory, and this "
              "computer has 8 GB.");
    EXPECT_EQ(opt_in(song), std::vector<std::string>{"song.ralvox-yue2.cuda"});
}

TEST(Planner, KindsWithoutRecipesAndCandidatesInOtherTables) {
    // A kind with no recipe and no reason only reaches the planner through plan_job.
    JobRequirements empty{JobKind::Image, "making images", std::nullopt, std::nullopt, {}};
    EXPECT_EQ(outcome(plan_job(empty, machine("linux", "x64", 1, {}, 1))),
              "not-runnable | Quarn has no recipe for making images yet.");
    // A candidate without a reason, and labels that start a sentence.
    JobRequirements kind{JobKind::SfxLoop, "making loops", std::nullopt, std::nullopt, {}};
    Recipe candidate;
    candidate.id = "c";
    candidate.label = "\u00e9tude engine";
    candidate.availability = Availability::Candidate;
    kind.recipes.push_back(candidate);
    const auto j = plan_job(kind, machine("linux", "x64", 1, {}, 1));
    EXPECT_EQ(outcome(j), "not-runnable | \u00c9tude engine is not available yet.");
}

TEST(Planner, JobsInTheFixedOrderWhateverTheTable) {
    auto table = quarn_json::parse(kBuiltInTable).value();
    auto& kinds = table.at("jobKinds").as_array();
    std::reverse(kinds.begin(), kinds.end());
    const auto p = plan(quarn_json::to_string(table), machine("linux", "x64", 32768, {}, 1000));
    ASSERT_OK(p);
    std::vector<JobKind> order;
    for (const auto& j : p->jobs)
        order.push_back(j.kind);
    EXPECT_EQ(order, std::vector<JobKind>(kJobKinds.begin(), kJobKinds.end()));
    const auto broken = plan(R"({"version":3,"jobKinds":[]})", machine("linux", "x64", 1, {}, 1));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(),
              "requirement table version 3 is not supported (expected 1)");
}

TEST(PlannerFacts, ReadsTheReportInlineWithItsOwnKeys) {
    auto facts = quarn_json::from_text<PlannerFacts>(
        R"({"os":"linux","arch":"x64","cpu":null,"memoryMb":32768,"gpus":[{"name":"A","vendor":"nvidia","memoryMb":12288,"unifiedMemory":false,"apis":["cuda"]}],"freeDiskMb":null,"installed":[{"pluginId":"p","activeVersion":"1.2.3","extra":1}],"other":true})");
    ASSERT_OK(facts);
    EXPECT_FALSE(facts->report.rosetta) << "rosetta missing reads as false";
    EXPECT_EQ(facts->free_disk_mb, std::nullopt);
    ASSERT_TRUE(facts->installed);
    EXPECT_EQ(facts->installed->at(0), (InstalledPack{"p", "1.2.3"}));
    EXPECT_FALSE(plan_of(*facts).disk_checked);
    EXPECT_EQ(
        quarn_json::to_text(*facts),
        R"({"os":"linux","arch":"x64","cpu":null,"memoryMb":32768,"rosetta":false,"gpus":[{"name":"A","vendor":"nvidia","memoryMb":12288,"unifiedMemory":false,"apis":["cuda"]}],"freeDiskMb":null,"installed":[{"pluginId":"p","activeVersion":"1.2.3"}]})");

    auto bare = quarn_json::from_text<PlannerFacts>(
        R"({"os":"linux","arch":"x64","memoryMb":1,"rosetta":true,"gpus":[]})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->report.rosetta);
    EXPECT_EQ(
        quarn_json::to_text(*bare),
        R"({"os":"linux","arch":"x64","cpu":null,"memoryMb":1,"rosetta":true,"gpus":[],"freeDiskMb":null,"installed":null})");

    for (const char* bad : {
             R"([1])",
             R"("facts")",
             R"({"os":"linux","arch":"x64","memoryMb":1,"gpus":[],"freeDiskMb":1,"freeDiskMb":2})",
             R"({"os":"linux","arch":"x64","memoryMb":1,"gpus":[],"installed":[],"installed":[]})",
             R"({"os":"linux","arch":"x64","memoryMb":1,"gpus":[],"freeDiskMb":-1})",
             R"({"os":"linux","arch":"x64","memoryMb":1,"gpus":[],"installed":[{"pluginId":"p"}]})",
             R"({"os":"linux","arch":"x64","memoryMb":1})",
         })
        EXPECT_FALSE(quarn_json::from_text<PlannerFacts>(bad)) << bad;
}

TEST(PlanJson, KeysInOrderForEachOutcome) {
    const auto card = gpu("NVIDIA GeForce RTX 3060", GpuVendor::Nvidia, 12288, {Accelerator::Cuda});
    auto p = plan_of(machine("linux", "x64", 32768, {card}, 100000));
    const auto v = to_value(p);
    const auto& jobs = v.at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 6u);
    EXPECT_EQ(
        quarn_json::to_string(jobs.at(0)),
        R"({"kind":"song","status":"runnable","recipe":{"id":"song.ralvox-ace.cuda","label":"the compact ACE-Step build on your NVIDIA card","model":"ACE-Step 1.5 turbo q8_0","pluginId":"vx.quarn.engine.ralvox-ace","backend":"cuda","licenceNotice":false},"optIn":[{"id":"song.ralvox-yue2.cuda","label":"YuE2 on your NVIDIA card","model":"YuE2 3B q8_0","pluginId":"vx.quarn.engine.ralvox-yue2","backend":"cuda","licenceNotice":true}],"skipped":[{"recipeId":"song.acestep-full.cuda","reason":"The full ACE-Step 1.5 engine is available for Windows x64 only; this computer is Linux x64."},{"recipeId":"song.ralvox-ace.metal","reason":"ACE-Step on Apple Silicon is available for macOS (Apple Silicon) only; this computer is Linux x64."},{"recipeId":"song.ralvox-ace.vulkan","reason":"The compact ACE-Step build on your graphics card needs a graphics card that works through Vulkan, and none was found."},{"recipeId":"song.ralvox-yue2.metal","reason":"YuE2 on Apple Silicon is available for macOS (Apple Silicon) only; this computer is Linux x64."}]})");
    EXPECT_EQ(
        quarn_json::to_string(jobs.at(3)),
        R"({"kind":"image","status":"not-runnable","reason":"Quarn cannot make images yet. Cover generation is planned through a cloud provider and is not built.","optIn":[],"skipped":[]})");
    EXPECT_EQ(v.at("diskChecked"), true);
    EXPECT_EQ(v.at("installedChecked"), false);
    EXPECT_TRUE(
        quarn_json::to_string(v).ends_with(R"(],"diskChecked":true,"installedChecked":false})"));

    p = plan_of(machine("win32", "x64", 32768, {}, std::nullopt, std::vector<std::string>{}));
    const auto stems = to_value(p).at("jobs").at(1);
    EXPECT_EQ(
        quarn_json::to_string(stems),
        R"({"kind":"stems","status":"runnable-degraded","recipe":{"id":"stems.htdemucs.cpu","label":"HTDemucs on your processor","model":"htdemucs","pluginId":"vx.quarn.processor.stems-demucs","backend":"cpu","licenceNotice":false,"installed":false},"downgrade":"Stems are split on the processor instead of a graphics card. That is slower: about 25 seconds per minute of audio instead of about 2.","why":"No graphics card that Quarn can use for splitting stems was found.","optIn":[],"skipped":[{"recipeId":"stems.htdemucs.cuda","reason":"HTDemucs on your NVIDIA card needs an NVIDIA graphics card, and none was found."}]})");
}

TEST(Words, SizesAndTargets) {
    struct Case {
        std::uint64_t mb;
        bool up;
        const char* words;
    } sizes[] = {
        {835, false, "835 MB"},
        {1023, true, "1023 MB"},
        {1024, false, "1 GB"},
        {1536, false, "1.5 GB"},
        {12288, false, "12 GB"},
        {16000, false, "15.6 GB"},
        {7174, true, "7.1 GB"},
        {7174, false, "7 GB"},
        {7680, false, "7.5 GB"},
        {5000, false, "4.8 GB"},
        {1025, true, "1.1 GB"},
        {1025, false, "1 GB"},
        {10240, true, "10 GB"},
        {0, false, "0 MB"},
        {18446744073709551615u, true, "18014398509481984 GB"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(mb_words_rounded(c.mb, c.up), c.words) << c.mb << (c.up ? " up" : " down");

    struct Target {
        const char* target;
        const char* words;
    } targets[] = {
        {"win32", "Windows"},
        {"linux", "Linux"},
        {"darwin", "macOS"},
        {"freebsd", "freebsd"},
        {"win32-x64", "Windows x64"},
        {"linux-x64", "Linux x64"},
        {"linux-arm64", "Linux arm64"},
        {"darwin-x64", "macOS (Intel)"},
        {"darwin-arm64", "macOS (Apple Silicon)"},
        {"win32-arm64-v2", "Windows arm64-v2"},
    };
    for (const auto& t : targets)
        EXPECT_EQ(target_words(t.target), t.words) << t.target;
}

TEST(Words, PlatformListsInSentences) {
    // Two targets join with "and", three with a comma first.
    JobRequirements kind{JobKind::Song, "making songs", std::nullopt, std::nullopt, {}};
    Recipe r;
    r.id = "r";
    r.label = "the engine";
    r.plugin_id = "p";
    r.availability = Availability::Available;
    r.platforms = std::vector<std::string>{"win32", "linux"};
    EXPECT_EQ(check(r, machine("darwin", "arm64", 1, {}, std::nullopt))->message,
              "The engine is available for Windows and Linux only; this computer is macOS (Apple "
              "Silicon).");
    r.platforms = std::vector<std::string>{"win32-x64", "linux-arm64", "darwin-x64"};
    EXPECT_EQ(check(r, machine("linux", "x64", 1, {}, std::nullopt))->message,
              "The engine is available for Windows x64, Linux arm64 and macOS (Intel) only; this "
              "computer is Linux x64.");
    EXPECT_EQ(check(r, machine("linux", "x64", 1, {}, std::nullopt))->kind,
              BlockerKind::Unsupported);
    r.platforms = std::vector<std::string>{"linux"};
    EXPECT_EQ(check(r, machine("linux", "arm64", 1, {}, std::nullopt)), std::nullopt)
        << "a system name alone takes any architecture";
}

} // namespace

} // namespace planner_test
