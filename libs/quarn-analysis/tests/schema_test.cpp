#include "quarn_analysis/round.hpp"
#include "quarn_analysis/schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace schema_test {

namespace {

using namespace quarn_analysis;
using quarn_json::Finite;

schema::AnalysisV1 sample_doc() {
    schema::AnalysisV1 d;
    d.id = "track-1";
    d.source = "song.wav";
    d.duration = 12.5;
    d.analyzed_at = "2024-03-05T07:08:09Z";
    d.tool = schema::tool_stamp();
    d.tempo.bpm = 120.0;
    d.tempo.confidence = 0.5;
    d.tempo.stable = true;
    d.tempo.beats = {0.5, 1.0};
    d.tempo.downbeats = {0.5};
    d.key.camelot = "8B";
    d.key.strength = 0.75;
    d.segments.emplace();
    return d;
}

const std::string kTempo = R"({"bpm":120,"confidence":0.5,"stable":true,"agreement":0,)"
                           R"("tickScatterMs":0,"meter":4,"beats":[],"downbeats":[]})";
const std::string kKey = R"({"key":"C","scale":"major","camelot":"8B","strength":0,"hue":0})";

std::string doc_text(const std::string& extra, const std::string& tempo = kTempo,
                     const std::string& key = kKey) {
    return R"({"id":"a","schema":2,"source":"s","duration":1.5,"sampleRate":44100,)"
           R"("analyzedAt":"x","tool":{"quarn-analysis":"0.0.1"},"tempo":)" +
           tempo + R"(,"key":)" + key + extra + "}";
}

TEST(AnalysisDocument, WritesMembersInFixedOrderAndReadsBack) {
    auto d = sample_doc();
    d.loudness = quarn_json::Value(quarn_json::Object{});
    d.transitions = quarn_json::Value(quarn_json::Array{});
    const std::string text = schema::to_json(d);
    EXPECT_EQ(text.rfind(R"({"id":"track-1","schema":2,"source":"song.wav","duration":12.5,)"
                         R"("sampleRate":44100,"analyzedAt":"2024-03-05T07:08:09Z",)"
                         R"("tool":{"quarn-analysis":"0.0.1"},"tempo":{"bpm":120.0,)",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(R"("segments":[],"transitions":[]})"), std::string::npos) << text;
    EXPECT_LT(text.find("\"loudness\""), text.find("\"segments\""));
    auto back = schema::from_json(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, d);
}

TEST(AnalysisDocument, AbsentAndNullOptionalsStayAbsent) {
    auto r = schema::from_json(doc_text(R"(,"loudness":null)"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->loudness);
    EXPECT_FALSE(r->transitions);
    const auto text = schema::to_json(*r);
    EXPECT_EQ(text.find("loudness"), std::string::npos);
    EXPECT_EQ(text.find("transitions"), std::string::npos);
    // "bpm": 120 reads and is written back as 120.0.
    EXPECT_NE(text.find(R"("bpm":120.0)"), std::string::npos) << text;
}

TEST(AnalysisDocument, UnknownKeysAreSkippedEverywhere) {
    auto tempo = kTempo;
    tempo.insert(1, R"("extra":[1,{"a":2}],)");
    auto key = kKey;
    key.insert(1, R"("zz":null,)");
    auto r = schema::from_json(doc_text(R"(,"later":true)", tempo, key));
    ASSERT_TRUE(r) << r.error().display();
    const auto text = schema::to_json(*r);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("later"), std::string::npos);
    EXPECT_EQ(text.find("zz"), std::string::npos);
}

TEST(AnalysisDocument, RefusalsNameTheFault) {
    struct Case {
        std::string text;
        std::string expect;
    };
    auto drop_key = [](std::string s, const std::string& member) {
        auto at = s.find("\"" + member + "\"");
        auto comma = s.find(",\"", at);
        return s.erase(at, comma + 1 - at);
    };
    const Case cases[] = {
        {doc_text(R"(,"tempo":)" + kTempo), "duplicate field `tempo`"},
        {drop_key(doc_text(""), "analyzedAt"), "missing field `analyzedAt`"},
        {doc_text("", kTempo,
                  R"({"key":"Db","scale":"major","camelot":"8B","strength":0,"hue":0})"),
         "unknown variant `Db`"},
        {doc_text("", kTempo,
                  R"({"key":"c#","scale":"major","camelot":"8B","strength":0,"hue":0})"),
         "unknown variant `c#`"},
        {doc_text("", kTempo, R"({"key":"C","scale":"Major","camelot":"8B","strength":0,"hue":0})"),
         "unknown variant `Major`"},
        {doc_text("", kTempo,
                  R"({"key":"C","scale":"major","camelot":"8B","strength":0,"hue":65536})"),
         "invalid"},
        {doc_text("", kTempo,
                  R"({"key":"C","scale":"major","camelot":"8B","strength":0,"hue":-1})"),
         "invalid"},
        {R"({"schema":2.0})", "invalid"},
        {"[1]", "invalid"},
        {"true", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = schema::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().display().find(c.expect), std::string::npos)
            << c.text << " -> " << r.error().display();
        EXPECT_NE(r.error().display().find(" at line "), std::string::npos);
    }
    auto meter = kTempo;
    meter.replace(meter.find("\"meter\":4"), 9, "\"meter\":256");
    EXPECT_FALSE(schema::from_json(doc_text("", meter)));
}

TEST(AnalysisDocument, NonFiniteRequiredNumberNeverReadsBack) {
    // The typed numbers cannot hold NaN: the stored form saturates it to 0 before writing.
    EXPECT_EQ(schema::stored(std::nan("")).value(), 0.0);
    auto r = schema::from_json(doc_text("").replace(doc_text("").find("1.5"), 3, "null"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("invalid type"), std::string::npos) << r.error().display();
}

TEST(AnalysisDocument, ArrayFormNeedsTheNineRequiredValues) {
    const std::string nine = R"(["a",2,"s",1.5,44100,"x",{},)" + kTempo + "," + kKey;
    auto ok = schema::from_json(nine + "]");
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_FALSE(ok->segments);
    auto short_one = schema::from_json(R"(["a",2,"s",1.5,44100,"x",{},)" + kTempo + "]");
    ASSERT_FALSE(short_one);
    EXPECT_NE(short_one.error().display().find("struct AnalysisV1 with 16 elements"),
              std::string::npos)
        << short_one.error().display();
    EXPECT_FALSE(schema::from_json(nine + ",null,null,null,null,null,null,null,null]"));
}

TEST(AnalysisDocument, SegmentRecordsWriteNullKeyAndTempo) {
    describe::SegmentRecord s;
    s.start = 1.0;
    s.end = 2.0;
    auto text = quarn_json::to_string(quarn_json::to_value(s));
    EXPECT_NE(text.find(R"("key":null,"tempo":null)"), std::string::npos) << text;
    auto back = quarn_json::from_text<describe::SegmentRecord>(text);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->key);
    EXPECT_FALSE(back->tempo);
    auto eleven = quarn_json::from_text<describe::SegmentRecord>(
        R"([1.0,2.0,0,0,"",0.0,0,0.0,0.0,0.0,null])");
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().display().find("struct SegmentRecord with 12 elements"),
              std::string::npos)
        << eleven.error().display();
}

TEST(RoundDp, RoundsTheExactBinaryValueTiesToEven) {
    EXPECT_EQ(round::round_dp(3, 1.0005), 1.0);
    EXPECT_EQ(round::round_dp(2, 2.675), 2.67);
    EXPECT_EQ(round::round_dp(2, 0.125), 0.12);
    const double z = round::round_dp(2, -0.001);
    EXPECT_EQ(z, 0.0);
    EXPECT_TRUE(std::signbit(z));
    EXPECT_TRUE(std::isnan(round::round_dp(2, std::nan(""))));
    EXPECT_EQ(round::round_dp(3, 12.34567), 12.346);
}

} // namespace

} // namespace schema_test
