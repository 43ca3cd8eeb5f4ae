// The Core's log events: plain C++ field values into the process-wide sink.
#include "quarn_core/tracing.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarn_core::tracing::tracing_test {
namespace {

struct Tracing : ::testing::Test {
    std::shared_ptr<quarn_log::MemorySink> sink = std::make_shared<quarn_log::MemorySink>();
    quarn_log::ScopedSink scope{sink};

    // Compact JSON of the fields as a list, repeats kept.
    static std::string fields_of(const quarn_log::MemorySink::Event& e) {
        std::string f = "[";
        for (const auto& [k, v] : e.fields) {
            if (f.size() > 1) f += ",";
            f += "\"" + k + "\":" + quarn_json::to_string(v);
        }
        return f + "]";
    }
};

TEST_F(Tracing, LevelAndTargetReachTheSink) {
    for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
        tracing::emit(level, "quarn_core::x", "m");
    const auto seen = sink->events();
    ASSERT_EQ(seen.size(), 5u) << "the sink, not the caller, decides what is written";
    EXPECT_EQ(seen[0].level, Level::Trace);
    EXPECT_EQ(seen[4].level, Level::Error);
    EXPECT_EQ(seen[2].target, "quarn_core::x");
    EXPECT_EQ(seen[2].message, "m");
    EXPECT_TRUE(seen[2].fields.empty());
}

TEST_F(Tracing, FieldValuesTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    tracing::emit(Level::Info, "quarn_core::t", "hello",
                  {{"f", 1.5},
                   {"inf", inf},
                   {"nan", nan},
                   {"i", std::int64_t{-3}},
                   {"u", std::uint64_t{18446744073709551615ull}},
                   {"b", true},
                   {"s", std::string("text")},
                   {"e", ErrorText{"outer error"}},
                   {"d", DebugText{"Some(5)"}},
                   {"s", std::string("again")}});
    const auto seen = sink->events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "hello");
    EXPECT_EQ(fields_of(seen[0]),
              R"(["f":1.5,"inf":null,"nan":null,"i":-3,"u":18446744073709551615,"b":true,)"
              R"x("s":"text","e":"outer error","d":"Some(5)","s":"again"])x");
}

TEST_F(Tracing, MessageFieldRules) {
    const Field none[] = {{"x", std::int64_t{1}}};
    tracing::emit_fields(Level::Info, "quarn", none);
    const Field number[] = {{"message", std::int64_t{5}}};
    tracing::emit_fields(Level::Info, "quarn", number);
    const Field flag[] = {{"message", true}, {"y", std::string("z")}};
    tracing::emit_fields(Level::Info, "quarn", flag);
    const auto seen = sink->events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, "");
    EXPECT_EQ(fields_of(seen[0]), R"(["x":1])");
    EXPECT_EQ(seen[1].message, "5");
    EXPECT_EQ(fields_of(seen[1]), "[]");
    EXPECT_EQ(seen[2].message, "true");
    EXPECT_EQ(fields_of(seen[2]), R"(["y":"z"])");
}

TEST(TracingWithoutSink, EventsAreDropped) {
    ASSERT_FALSE(quarn_log::enabled());
    tracing::error("quarn_core::t", "nobody hears this", {{"e", ErrorText{"x"}}}); // must not crash
}

} // namespace
} // namespace quarn_core::tracing::tracing_test
