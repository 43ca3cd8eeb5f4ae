// The stem mix request and its result.
#include "quarn_contract/stem_mix.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace stem_mix_test {

namespace {

using namespace quarn_contract::stem_mix;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;
using record_testing::value_error;

TEST(StemMixRequest, ChannelsTakeDefaults) {
    auto r = read_ok<StemMixRequest>(
        R"({"trackId":"t","setId":"s","channels":[{"role":"stem.vocals"}]})");
    ASSERT_EQ(r.channels.size(), 1u);
    EXPECT_EQ(r.channels[0], (StemMixChannel{StemRole::Vocals, 0, 0, false, false}));

    auto full = read_ok<StemMixRequest>(
        R"({"volume":1,"trackId":"t","setId":"s","channels":[{"role":"stem.bass","gainDb":3,"pan":-0.5,"mute":true,)"
        R"("solo":true,"volume":9},["stem.drums",-60],["stem.other"]],"x":null})");
    ASSERT_EQ(full.channels.size(), 3u);
    EXPECT_EQ(full.channels[0], (StemMixChannel{StemRole::Bass, 3.0, -0.5, true, true}));
    EXPECT_EQ(full.channels[1], (StemMixChannel{StemRole::Drums, -60.0, 0, false, false}));
    EXPECT_EQ(full.channels[2].role, StemRole::Other);
    EXPECT_TRUE(
        read_ok<StemMixRequest>(R"({"trackId":"t","setId":"s","channels":[]})").channels.empty());
    EXPECT_EQ(read_ok<StemMixRequest>(R"(["t","s",[]])"), (StemMixRequest{"t", "s", {}}));
}

TEST(StemMixRequest, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"trackId":"t","setId":"s","channels":[{"gainDb":1}]})", "missing field `role`"},
        {R"({"trackId":"t","setId":"s"})", "missing field `channels`"},
        {R"({"setId":"s","channels":[]})", "missing field `trackId`"},
        {R"({"trackId":"t","channels":[]})", "missing field `setId`"},
        {R"({"trackId":"t","setId":"s","channels":[{"role":"stem.vocals","gainDb":"3"}]})",
         R"(invalid type: string "3", expected f64)"},
        {R"({"trackId":"t","setId":"s","channels":[{"role":"stem.vocals","gainDb":null}]})",
         "invalid type: unit value, expected f64"},
        {R"({"trackId":"t","setId":"s","channels":[{"role":"stem.vocals","mute":1}]})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"trackId":"t","setId":"s","channels":[{"role":"vocals"}]})",
         "unknown variant `vocals`, expected one of `stem.vocals`, `stem.drums`, `stem.bass`, "
         "`stem.other`, "
         "`stem.guitar`, `stem.piano`"},
        {R"(["t","s"])", "invalid length 2, expected struct StemMixRequest with 3 elements"},
        {R"([])", "invalid length 0, expected struct StemMixRequest with 3 elements"},
        {R"(["t","s",[[]]])", "invalid length 0, expected struct StemMixChannel with 5 elements"},
        {R"(["t","s",[["stem.bass",0,0,false,false,1]]])",
         "invalid length 6, expected fewer elements in array"},
        {R"(["t","s",[],1])", "invalid length 4, expected fewer elements in array"},
        {R"("mix")", R"(invalid type: string "mix", expected struct StemMixRequest)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<StemMixRequest>(c.text), c.error) << c.text;
        EXPECT_EQ(value_error<StemMixRequest>(c.text), c.error) << c.text;
    }
}

TEST(StemMixResult, PeakIsNullWhenAbsentOrNotFinite) {
    EXPECT_EQ(to_text(StemMixResult{"01jmix", "/tracks/01jmix/audio.wav", 0.0}),
              R"({"trackId":"01jmix","path":"/tracks/01jmix/audio.wav","peakDb":0})");
    EXPECT_EQ(to_text(StemMixResult{"t", "p", -1.25}),
              R"({"trackId":"t","path":"p","peakDb":-1.25})");
    EXPECT_EQ(to_text(StemMixResult{"t", "p", std::nullopt}),
              R"({"trackId":"t","path":"p","peakDb":null})");
    EXPECT_EQ(to_text(StemMixResult{"t", "p", -std::numeric_limits<double>::infinity()}),
              R"({"trackId":"t","path":"p","peakDb":null})");
}

} // namespace

} // namespace stem_mix_test
