// The sample pack's plan: the checks of the request against the folder the pack goes into
// (shared with the builder), the seeds, and the requests of each loop and of the pack.
#include "quarn_pipeline_builtins/sample_pack.hpp"

#include "quarn_media_test/sample_pack_request.hpp"
#include "quarn_test/temp_dir.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace sample_pack_plan_test {

namespace {

namespace fs = std::filesystem;
using quarn_contract::sample_pack::SamplePackRequest;
using quarn_media_test::request;
using quarn_media_test::text;
using quarn_pipeline_builtins::sample_pack::plan::PackPlan;
using quarn_test::TempDir;

TEST(PackPlan, PreflightRefusals) {
    TempDir out;
    auto fixed = [] { return 7u; };
    struct Case {
        std::function<void(SamplePackRequest&)> change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {[](auto& r) {
             r.prompt = " \t\n";
             r.bpm = 0;
             r.count = 0;
         },
         "a sample pack needs a prompt"},
        {[](auto& r) { r.count = 0; }, "a sample pack takes 1 to 32 loops"},
        {[](auto& r) { r.count = 33; }, "a sample pack takes 1 to 32 loops"},
        {[](auto& r) { r.bpm = 19; }, "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.bpm = 401; }, "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.bpm = 4294968; }, "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.bars = 0; }, "loop-point: bad-params: bars is outside 1..=64"},
        {[](auto& r) { r.bars = 65; }, "loop-point: bad-params: bars is outside 1..=64"},
        {[](auto& r) {
             r.bars = 65;
             r.bpm = 10;
         },
         "loop-point: bad-params: bpm is outside 20..=400"},
        {[](auto& r) { r.key = "H"; }, "loop-point: bad-params: key must start with a note A..G"},
        {[](auto& r) { r.name = "../.."; },
         "loop-point: bad-params: pack name has no letters or digits"},
    };
    for (const auto& c : cases) {
        auto r = request();
        c.change(r);
        auto seeds = PackPlan(r).preflight(out.path(), fixed);
        ASSERT_FALSE(seeds) << c.refusal;
        EXPECT_EQ(seeds.error(), c.refusal);
    }
    for (std::uint32_t count : {1u, 32u}) {
        auto seeds = PackPlan(request(count)).preflight(out.path(), fixed);
        ASSERT_TRUE(seeds) << seeds.error();
        EXPECT_EQ(seeds->size(), count);
    }
    for (std::uint32_t bpm : {20u, 400u}) {
        auto r = request();
        r.bpm = bpm;
        EXPECT_TRUE(PackPlan(r).preflight(out.path(), fixed));
    }
    auto r = request();
    r.count.reset();
    EXPECT_EQ(PackPlan(r).preflight(out.path(), fixed)->size(), 16u);
}

TEST(PackPlan, ExistingOutputsAndSeeds) {
    TempDir out;
    int draws = 0;
    auto counted = [&] {
        ++draws;
        return 4294967294u;
    };
    auto r = request(3, std::nullopt);
    auto seeds = PackPlan(r).preflight(out.path(), counted);
    ASSERT_TRUE(seeds);
    EXPECT_EQ(*seeds, (std::vector<std::uint32_t>{4294967294u, 4294967295u, 0u}));
    EXPECT_EQ(draws, 1);

    // The stem of key D, 120 bpm and "Dusty Keys".
    fs::create_directories(out.path() / "Dmaj_120_Dusty-Keys");
    auto taken = PackPlan(r).preflight(out.path(), counted);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Dmaj_120_Dusty-Keys: already exists");
    EXPECT_EQ(draws, 1);
    fs::remove(out.path() / "Dmaj_120_Dusty-Keys");
    std::ofstream(out.path() / "Dmaj_120_Dusty-Keys.zip") << "x";
    EXPECT_EQ(PackPlan(r).preflight(out.path(), counted).error(),
              "Dmaj_120_Dusty-Keys: already exists");

    // A typed name never reaches outside the output folder: separators and dots become one "-".
    auto escaping = request(3, 1);
    escaping.name = "../../etc/";
    fs::create_directories(out.path() / "Dmaj_120_etc");
    EXPECT_EQ(PackPlan(escaping).preflight(out.path(), counted).error(),
              "Dmaj_120_etc: already exists");
    escaping.name = "/tmp/a b";
    fs::create_directories(out.path() / "Dmaj_120_tmp-a-b");
    EXPECT_EQ(PackPlan(escaping).preflight(out.path(), counted).error(),
              "Dmaj_120_tmp-a-b: already exists");

    // A given seed gives the same seeds every time; random ones differ (almost always).
    TempDir other;
    EXPECT_EQ(*PackPlan(request(2, 9)).preflight(other.path()),
              (std::vector<std::uint32_t>{9, 10}));
    EXPECT_EQ(*PackPlan(request(2, 9)).preflight(other.path()),
              (std::vector<std::uint32_t>{9, 10}));
    const auto a = PackPlan(request(1, std::nullopt)).preflight(other.path());
    const auto b = PackPlan(request(1, std::nullopt)).preflight(other.path());
    const auto c = PackPlan(request(1, std::nullopt)).preflight(other.path());
    EXPECT_FALSE(a->front() == b->front() && b->front() == c->front());
}

TEST(PackPlan, LoopAndPackRequests) {
    const PackPlan plan(request());
    EXPECT_EQ(text(plan.loop_request(5)),
              R"({"prompt":"lo-fi keys, in D","durationSec":2.0,"preset":"lofi",)"
              R"("operation":"audio.loop","seed":5,"config":{"bpm":120,"advanced":{"bars":1}}})");
    auto r = request();
    r.bpm = 90;
    r.bars = 2;
    EXPECT_EQ(PackPlan(r).loop_request(1).at("durationSec").as_double(), 2.0 * 4 * 60 / 90);
    const auto pack = plan.pack_request({"/a.wav", "/b.wav"});
    EXPECT_EQ(pack.loops, (std::vector<fs::path>{"/a.wav", "/b.wav"}));
    EXPECT_EQ(pack.key, " D ");
    EXPECT_EQ(pack.name, "Dusty Keys");
    EXPECT_EQ(pack.bpm_milli, 120000u);
    EXPECT_EQ(pack.bars, 1u);
    EXPECT_EQ(pack.beats_per_bar, 4u);
    r.bpm = 4294968;
    EXPECT_EQ(PackPlan(r).bpm_milli(), 4294967295u);
    auto read = PackPlan::read(quarn_json::parse(R"({"prompt":"p","key":"A","bpm":120,"bars":1,)"
                                                 R"("name":"n","preset":"x","extra":1})")
                                   .value());
    EXPECT_FALSE(read);
}

TEST(PackPlan, ALinkAtThePackPathsIsTakenAsTheBuilderTakesIt) {
    TempDir out;
    const PackPlan plan(request(1, 1));
    // A missing loop file: the builder's refusal comes before any loop is read.
    const auto pack = plan.pack_request({out.path() / "missing.wav"});
    for (const std::string name : {"Dmaj_120_Dusty-Keys", "Dmaj_120_Dusty-Keys.zip"}) {
        fs::create_symlink(out.path() / "nowhere", out.path() / name);
        EXPECT_EQ(plan.preflight(out.path()).error(), "Dmaj_120_Dusty-Keys: already exists")
            << name;
        auto built = quarn_pipeline_builtins::sample_pack::build_sample_pack(pack, out.path());
        ASSERT_FALSE(built) << name;
        EXPECT_EQ(built.error().display(), "loop-point: io: Dmaj_120_Dusty-Keys: already exists")
            << name;
        fs::remove(out.path() / name);
    }
    EXPECT_TRUE(plan.preflight(out.path()));
}

} // namespace

} // namespace sample_pack_plan_test
