#include "quarn_contract/generation_cover.hpp"
#include "quarn_contract/generation_derive.hpp"
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_contract/generation_extend.hpp"
#include "quarn_contract/generation_repaint.hpp"
#include "quarn_contract/white_space.hpp"

#include "quarn_test/expected.hpp"
#include "record_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace derive_test {

namespace {

using namespace quarn_contract;
using generation_cover::GenerationCoverRequest;
using generation_extend::ExtendPlan;
using generation_extend::ExtendSide;
using generation_extend::GenerationExtendRequest;
using generation_repaint::GenerationRepaintRequest;
using generation_source::SourceRegion;
using record_test::from_json;
using record_test::value_error;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kHash(64, 'a');

std::string refusal(const auto& result) {
    return result ? std::string() : result.error().display();
}

TEST(DeriveAdmission, SourceChecksRunInOrder) {
    struct Case {
        const char* op;
        std::string id;
        std::string hash;
        double duration;
        const char* error;
    } cases[] = {
        {"extend", " \t", kHash, 10, "extend needs a source take"},
        {"cover", "\xc2\x85\xe3\x80\x80", "bad", kNan, "cover needs a source take"},
        {"repaint", "", kHash, 10, "repaint needs a source take"},
        {"cover", "t", std::string(63, 'a') + "A", 10,
         "source hash must be a lowercase sha256 hex digest"},
        {"cover", "t", std::string(63, 'a'), 10,
         "source hash must be a lowercase sha256 hex digest"},
        {"cover", "t", std::string(65, 'a'), 10,
         "source hash must be a lowercase sha256 hex digest"},
        {"cover", "t", std::string(63, 'a') + "g", 10,
         "source hash must be a lowercase sha256 hex digest"},
        {"cover", "t", kHash, 0, "source duration must be a positive number of seconds"},
        {"cover", "t", kHash, -3, "source duration must be a positive number of seconds"},
        {"cover", "t", kHash, kNan, "source duration must be a positive number of seconds"},
        {"cover", "t", kHash, kInf, "source duration must be a positive number of seconds"},
        {"cover", "\xef\xbb\xbft", kHash, 0.001, ""}, // U+FEFF is not white space here
        {"cover", "0123456789", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
         0.001, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(generation_source::check_source(c.op, c.id, c.hash, c.duration)), c.error)
            << c.op << " " << c.id;
}

TEST(DeriveAdmission, RegionLengthIsOneTo240Seconds) {
    struct Case {
        SourceRegion region;
        double length;
        const char* error;
    } cases[] = {
        {{10, 11}, 1, ""},
        {{10, 10.999}, 0, "region is shorter than 1 s"},
        {{0, 240}, 240, ""},
        {{0, 240.0001}, 0, "region is longer than 240 s"},
        {{5, 5}, 0, "region must have a finite start before its end"},
        {{6, 5}, 0, "region must have a finite start before its end"},
        {{kNan, 5}, 0, "region must have a finite start before its end"},
        {{0, kInf}, 0, "region must have a finite start before its end"},
        {{-kInf, 0}, 0, "region must have a finite start before its end"},
    };
    for (const auto& c : cases) {
        auto r = generation_source::check_region_length(c.region);
        EXPECT_EQ(refusal(r), c.error) << c.region.start_sec << ".." << c.region.end_sec;
        if (r) {
            EXPECT_EQ(*r, c.length);
        }
    }
}

TEST(DeriveAdmission, CoverStrengthIsAFraction) {
    GenerationCoverRequest req{"t", kHash, 100, 0, "p", {}, {}, {}, false};
    for (double ok : {0.0, 1.0, 0.5}) {
        req.strength = ok;
        EXPECT_TRUE(generation_cover::admit_cover(req)) << ok;
    }
    for (double bad : {-0.01, 1.01, kNan}) {
        req.strength = bad;
        EXPECT_EQ(refusal(generation_cover::admit_cover(req)),
                  "cover strength must be between 0 and 1");
    }
    req.strength = 0.5;
    req.source_sha256 = "x";
    EXPECT_EQ(refusal(generation_cover::admit_cover(req)),
              "source hash must be a lowercase sha256 hex digest");
}

TEST(DeriveAdmission, ExtendPlansTheSidesOfTheSource) {
    struct Case {
        SourceRegion region;
        ExtendPlan plan;
        const char* error;
    } cases[] = {
        {{100, 130}, {0, 30, 130, ExtendSide::After}, ""},
        {{-20, 0}, {20, 0, 120, ExtendSide::Before}, ""},
        {{-10, 110}, {10, 10, 120, ExtendSide::Both}, ""},
        {{-10, 5}, {10, 0, 110, ExtendSide::Before}, ""},
        {{101, 130}, {}, "region must touch the source; a gap cannot be extended"},
        {{-30, -1}, {}, "region must touch the source; a gap cannot be extended"},
        {{20, 40}, {}, "region lies inside the source; that is a repaint, not an extend"},
        {{0, 100}, {}, "region lies inside the source; that is a repaint, not an extend"},
        {{300, 600}, {}, "region is longer than 240 s"},
        {{100, 100.5}, {}, "region is shorter than 1 s"},
    };
    for (const auto& c : cases) {
        GenerationExtendRequest req{"t", kHash, 100, c.region, "p", {}, {}, {}};
        auto plan = generation_extend::plan_extend(req);
        EXPECT_EQ(refusal(plan), c.error) << c.region.start_sec << ".." << c.region.end_sec;
        if (plan) {
            EXPECT_EQ(*plan, c.plan) << c.region.start_sec;
        }
    }
    GenerationExtendRequest blank{"  ", kHash, 100, {100, 130}, "p", {}, {}, {}};
    EXPECT_EQ(refusal(generation_extend::plan_extend(blank)), "extend needs a source take");
}

TEST(DeriveAdmission, RepaintStaysInsideTheSource) {
    struct Case {
        SourceRegion region;
        const char* error;
    } cases[] = {
        {{0, 100}, ""},
        {{-0.5, 10}, "repaint region must lie inside the source; reaching outside is an extend"},
        {{90, 100.5}, "repaint region must lie inside the source; reaching outside is an extend"},
        {{-300, 0}, "region is longer than 240 s"},
    };
    for (const auto& c : cases) {
        GenerationRepaintRequest req{"t", kHash, 300, c.region, "p", {}, {}, {}};
        req.source_duration_sec = 100;
        auto r = generation_repaint::admit_repaint(req);
        EXPECT_EQ(refusal(r), c.error) << c.region.start_sec;
        if (r) {
            EXPECT_EQ(*r, c.region.end_sec - c.region.start_sec);
        }
    }
}

TEST(DeriveRequests, AreReadStrictly) {
    const char* cover =
        R"({"sourceTrackId":"t","sourceSha256":"h","sourceDurationSec":120,"strength":1,"preset":"p"})";
    auto c = from_json<GenerationCoverRequest>(cover);
    ASSERT_OK(c);
    EXPECT_EQ(c->source_duration_sec, 120.0);
    EXPECT_EQ(c->strength, 1.0);
    EXPECT_FALSE(c->loose);
    EXPECT_FALSE(c->seed);

    auto r = from_json<GenerationRepaintRequest>(
        R"({"sourceTrackId":"t","sourceSha256":"h","sourceDurationSec":10,"region":{"startSec":1,"endSec":2.5},"preset":"p","seed":null,"prompt":"x","lyrics":null})");
    ASSERT_OK(r);
    EXPECT_EQ(r->region, (SourceRegion{1, 2.5}));
    EXPECT_EQ(r->prompt, "x");
    auto arr = from_json<GenerationExtendRequest>(R"(["t","h",10,[-5,0],"p"])");
    ASSERT_OK(arr);
    EXPECT_EQ(arr->region.start_sec, -5);

    const std::string cover_keys =
        "expected one of `sourceTrackId`, `sourceSha256`, `sourceDurationSec`, `strength`, "
        "`preset`, `prompt`, `lyrics`, `seed`, `loose`";
    const std::string extend_keys =
        "expected one of `sourceTrackId`, `sourceSha256`, `sourceDurationSec`, `region`, "
        "`preset`, `prompt`, `lyrics`, `seed`";
    struct Case {
        std::string error;
        std::string expected;
    } cases[] = {
        {value_error<GenerationCoverRequest>(R"({"region":{}})"),
         "unknown field `region`, " + cover_keys},
        {value_error<GenerationExtendRequest>(R"({"strength":1})"),
         "unknown field `strength`, " + extend_keys},
        {value_error<GenerationRepaintRequest>(R"({"loose":true})"),
         "unknown field `loose`, " + extend_keys},
        {value_error<GenerationCoverRequest>(
             R"({"sourceTrackId":"t","sourceSha256":"h","sourceDurationSec":1,"strength":1})"),
         "missing field `preset`"},
        {value_error<GenerationCoverRequest>(R"({"sourceSha256":"h"})"),
         "missing field `sourceTrackId`"},
        {value_error<GenerationCoverRequest>(R"({"loose":null})"),
         "invalid type: unit value, expected a boolean"},
        {value_error<GenerationCoverRequest>(R"({"loose":"yes"})"),
         "invalid type: string \"yes\", expected a boolean"},
        {value_error<GenerationCoverRequest>(R"({"seed":-1})"),
         "invalid value: integer `-1`, expected u32"},
        {value_error<GenerationCoverRequest>(R"({"seed":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {value_error<GenerationCoverRequest>(R"({"strength":"1"})"),
         "invalid type: string \"1\", expected f64"},
        {value_error<GenerationCoverRequest>(R"(5)"),
         "invalid type: integer `5`, expected struct GenerationCoverRequest"},
        {value_error<GenerationExtendRequest>(R"({"region":{"startSec":1,"endSec":2,"len":1}})"),
         "unknown field `len`, expected `startSec` or `endSec`"},
        {value_error<GenerationExtendRequest>(R"({"region":{"startSec":1}})"),
         "missing field `endSec`"},
        {value_error<GenerationExtendRequest>(R"({"region":"0-1"})"),
         "invalid type: string \"0-1\", expected struct SourceRegion"},
        {value_error<GenerationRepaintRequest>(R"([])"),
         "invalid length 0, expected struct GenerationRepaintRequest with 8 elements"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error, c.expected);
    EXPECT_EQ(record_test::text_error<GenerationCoverRequest>(R"({"preset":"a","preset":"b"})"),
              "duplicate field `preset` at line 1 column 22");
}

TEST(DeriveResults, AreBuiltFromTheRequest) {
    GenerationCoverRequest cover{"src", kHash, 95.5, 0.75, "p", {}, {}, 3, true};
    EXPECT_EQ(quarn_json::to_text(generation_cover::GenerationCoverResult::for_request(cover)),
              R"({"parentId":"src","operation":"cover","strength":0.75,"sourceSha256":")" + kHash +
                  R"(","outputDurationSec":95.5})");

    GenerationExtendRequest extend{"src", kHash, 100, {-10, 110}, "p", {}, {}, {}};
    auto plan = generation_extend::plan_extend(extend);
    ASSERT_TRUE(plan);
    EXPECT_EQ(
        quarn_json::to_text(generation_extend::GenerationExtendResult::for_request(extend, *plan)),
        R"({"parentId":"src","operation":"extend","region":{"startSec":-10,"endSec":110},"sourceSha256":")" +
            kHash + R"(","side":"both","outputDurationSec":120})");

    GenerationRepaintRequest repaint{"src", kHash, 100, {10, 20.5}, "p", {}, {}, {}};
    EXPECT_EQ(
        quarn_json::to_text(generation_repaint::GenerationRepaintResult::for_request(repaint)),
        R"({"parentId":"src","operation":"repaint","region":{"startSec":10,"endSec":20.5},"sourceSha256":")" +
            kHash + R"(","outputDurationSec":100})");
}

TEST(DeriveAnswer, TagComesFirst) {
    using namespace generation_derive;
    DeriveAnswer refused{
        DeriveRefusal{DeriveRefusalCode::MissingParentHash,
                      std::string(*fixed_message(DeriveRefusalCode::MissingParentHash))}};
    EXPECT_EQ(
        quarn_json::to_text(refused),
        R"({"status":"refused","code":"missing_parent_hash","message":"this take has no audio fingerprint yet"})");
    EXPECT_EQ(quarn_json::to_text(DeriveRefusal{DeriveRefusalCode::Busy, "b"}),
              R"({"code":"busy","message":"b"})");

    DerivePlan plan{"extend",
                    "music.extend",
                    "eng",
                    "",
                    quarn_json::Value(nullptr),
                    record_test::parsed(R"({"task_type":"repaint"})"),
                    record_test::parsed(R"({"parentId":"x"})"),
                    std::nullopt};
    const auto v = quarn_json::to_value(DeriveAnswer{plan});
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 8u);
    EXPECT_EQ(o.begin()->key(), "status");
    EXPECT_EQ((o.end() - 1)->key(), "result");
    EXPECT_EQ(
        quarn_json::to_string(v),
        R"({"status":"planned","operation":"extend","engineOperation":"music.extend","engineId":"eng","aceTask":"","recipe":null,"aceRequest":{"task_type":"repaint"},"result":{"parentId":"x"}})");
    plan.job_id = "j";
    EXPECT_EQ((quarn_json::to_value(DeriveAnswer{plan}).as_object().end() - 1)->key(), "jobId");

    EXPECT_FALSE(fixed_message(DeriveRefusalCode::InvalidRequest));
    EXPECT_EQ(*fixed_message(DeriveRefusalCode::NoEngine),
              "no engine installed; install an engine pack first");
}

TEST(DeriveProgress, StartsWithFourKeys) {
    using generation_derive::DeriveProgress;
    auto p = DeriveProgress::started("j", "cover", "eng");
    EXPECT_EQ(quarn_json::to_text(p),
              R"({"jobId":"j","operation":"cover","engineId":"eng","status":"started"})");
    p.status = "failed";
    p.code = "failed";
    p.message = "m";
    EXPECT_EQ(
        quarn_json::to_text(p),
        R"({"jobId":"j","operation":"cover","engineId":"eng","status":"failed","code":"failed","message":"m"})");
    EXPECT_EQ(quarn_json::to_text(generation_evidence::GenerationEngineIdentity::unknown()),
              R"({"id":"unknown","version":null})");
}

} // namespace

} // namespace derive_test
