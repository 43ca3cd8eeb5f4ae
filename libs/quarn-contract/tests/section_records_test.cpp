// Section, transition and key records of a track's structure, and the sections view.
#include "quarn_contract/sections.hpp"

#include "quarn_contract_test/record_testing.hpp"

#include <gtest/gtest.h>

namespace section_records_test {

namespace {

using namespace quarn_contract::sections;
using quarn_json::Finite;
using quarn_json::to_text;
using record_testing::read_ok;
using record_testing::text_error;

TEST(SectionRecords, TransitionWritesLeadInOnlyWhenPresent) {
    SectionTransition t{64.5, SectionTransitionKind::Breakdown, 0.75, std::nullopt};
    EXPECT_EQ(to_text(t), R"({"t":64.5,"type":"breakdown","magnitude":0.75})");
    t.lead_in = Finite(2.0);
    EXPECT_EQ(to_text(t), R"({"t":64.5,"type":"breakdown","magnitude":0.75,"leadIn":2})");
    EXPECT_EQ(read_ok<SectionTransition>(to_text(t)), t);
    EXPECT_EQ(read_ok<SectionTransition>(
                  R"({"t":1,"type":"drop","magnitude":1,"leadIn":null,"extra":{}})")
                  .lead_in,
              std::nullopt);
}

TEST(SectionRecords, ReadersSkipUnknownKeysAndRefuseTheRest) {
    EXPECT_EQ(
        read_ok<SectionSegment>(R"({"start":0,"end":15.5,"bars":8,"cluster":1,"label":"intro"})"),
        (SectionSegment{0.0, 15.5, 8, 1}));
    EXPECT_EQ(read_ok<SectionKey>(R"({"key":"A","scale":"minor","camelot":"8A","strength":0.9})"),
              (SectionKey{"A", "minor", "8A"}));
    struct Case {
        const char* text;
        const char* error;
    } segments[] = {
        {R"({"start":0,"end":1,"bars":8})", "missing field `cluster`"},
        {R"({"start":0,"start":1})", "duplicate field `start`"},
        {R"({"start":0,"end":1,"bars":-1,"cluster":0})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"start":0,"end":1,"bars":8.0,"cluster":0})",
         "invalid type: floating point `8.0`, expected u32"},
        {R"({"start":"0"})", R"(invalid type: string "0", expected f64)"},
    };
    for (const auto& c : segments)
        EXPECT_EQ(text_error<SectionSegment>(c.text), c.error) << c.text;
    EXPECT_EQ(text_error<SectionTransition>(R"({"t":1,"type":"Drop","magnitude":1})"),
              "unknown variant `Drop`, expected one of `drop`, `breakdown`, `shift`");
    EXPECT_EQ(text_error<SectionTransition>(R"({"t":1,"type":"drop"})"),
              "missing field `magnitude`");
    EXPECT_EQ(text_error<SectionKey>(R"({"key":"A","scale":"minor"})"), "missing field `camelot`");
    // a list fails on its first bad element
    EXPECT_EQ(text_error<std::vector<SectionSegment>>(
                  R"([{"start":0,"end":1,"bars":1,"cluster":0},{"start":1,"end":2,"bars":1}])"),
              "missing field `cluster`");
}

TEST(SectionRecords, ViewWithAndWithoutTempoAndKey) {
    SectionsView v;
    v.duration = 180.0;
    EXPECT_EQ(to_text(v), R"({"duration":180,"segments":[],"transitions":[],"downbeats":[]})");
    v.segments = {{0.0, 15.5, 8, 0}};
    v.transitions = {{15.5, SectionTransitionKind::Drop, 1.0, std::nullopt}};
    v.downbeats = {0.5, 2.0};
    v.bpm = 124.0;
    v.key = SectionKey{"F#", "major", "2B"};
    EXPECT_EQ(
        to_text(v),
        R"({"duration":180,"segments":[{"start":0,"end":15.5,"bars":8,"cluster":0}],)"
        R"("transitions":[{"t":15.5,"type":"drop","magnitude":1}],"downbeats":[0.5,2],"bpm":124,)"
        R"("key":{"key":"F#","scale":"major","camelot":"2B"}})");
    v.key.reset();
    EXPECT_EQ(record_testing::keys_of(v).size(), 5u);
}

} // namespace

} // namespace section_records_test
