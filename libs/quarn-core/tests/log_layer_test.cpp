#include "quarn_core/log_layer.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace quarn_core::log_layer {
namespace {

struct Record {
    LogLevel level;
    std::string message;
    std::string fields; // compact JSON of the fields as an object, repeats kept
};

// A Core log that records; optionally raises an event while writing (to test re-entry).
struct RecordingLog : ports::LogSink {
    std::vector<Record> records;
    bool raise_inside = false;
    void log(LogLevel level, std::string_view message, const ports::LogFields& fields) override {
        std::string f = "[";
        for (const auto& [k, v] : fields) {
            if (f.size() > 1) f += ",";
            f += "\"" + k + "\":" + quarn_json::to_string(v);
        }
        f += "]";
        records.push_back({level, std::string(message), f});
        if (raise_inside) tracing::error("quarn_core::test", "raised while logging");
    }
};

struct Layer : ::testing::Test {
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    tracing::ScopedSubscriber scope{std::make_shared<LoggerLayer>(log)};
};

TEST_F(Layer, LevelFilterTable) {
    struct Case {
        tracing::Level level;
        std::string target;
        std::optional<LogLevel> expected;
    } cases[] = {
        {tracing::Level::Trace, "quarn_core::x", std::nullopt},
        {tracing::Level::Debug, "quarn_core::x", LogLevel::Debug},
        {tracing::Level::Debug, "quarn", LogLevel::Debug},
        {tracing::Level::Debug, "hyper::proto", std::nullopt},
        {tracing::Level::Info, "hyper::proto", LogLevel::Info},
        {tracing::Level::Warn, "other", LogLevel::Warn},
        {tracing::Level::Error, "other", LogLevel::Error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_of(c.level, c.target), c.expected) << c.target;
        log->records.clear();
        tracing::emit(c.level, c.target, "m");
        EXPECT_EQ(log->records.size(), c.expected ? 1u : 0u) << c.target;
        if (c.expected && !log->records.empty()) {
            EXPECT_EQ(log->records[0].level, *c.expected);
        }
    }
}

TEST_F(Layer, FieldValuesTable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    tracing::emit(tracing::Level::Info, "quarn_core::t", "hello",
                  {{"f", 1.5},
                   {"inf", inf},
                   {"nan", nan},
                   {"i", std::int64_t{-3}},
                   {"u", std::uint64_t{18446744073709551615ull}},
                   {"b", true},
                   {"s", std::string("text")},
                   {"e", tracing::ErrorText{"outer error"}},
                   {"d", tracing::DebugText{"Some(5)"}},
                   {"s", std::string("again")}});
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].message, "hello");
    EXPECT_EQ(log->records[0].fields,
              R"(["f":1.5,"inf":null,"nan":null,"i":-3,"u":18446744073709551615,"b":true,)"
              R"x("s":"text","e":"outer error","d":"Some(5)","s":"again"])x");
}

TEST_F(Layer, MessageFieldRules) {
    const tracing::Field none[] = {{"x", std::int64_t{1}}};
    tracing::emit_fields(tracing::Level::Info, "quarn", none);
    const tracing::Field number[] = {{"message", std::int64_t{5}}};
    tracing::emit_fields(tracing::Level::Info, "quarn", number);
    const tracing::Field flag[] = {{"message", true}};
    tracing::emit_fields(tracing::Level::Info, "quarn", flag);
    ASSERT_EQ(log->records.size(), 3u);
    EXPECT_EQ(log->records[0].message, "");
    EXPECT_EQ(log->records[1].message, "5");
    EXPECT_EQ(log->records[2].message, "true");
}

TEST_F(Layer, EventRaisedInsideTheLoggerIsDropped) {
    log->raise_inside = true;
    tracing::error("quarn_core::t", "outer");
    ASSERT_EQ(log->records.size(), 1u);
    EXPECT_EQ(log->records[0].message, "outer");
    // The flag is cleared again: the next event is logged.
    log->raise_inside = false;
    tracing::info("quarn_core::t", "next");
    EXPECT_EQ(log->records.size(), 2u);
}

TEST(Tracing, InstallGlobalOnlyOnce) {
    auto first = std::make_shared<LoggerLayer>(std::make_shared<RecordingLog>());
    const bool installed = tracing::install_global(first);
    EXPECT_FALSE(tracing::install_global(first)) << "a second install must fail";
    (void)installed;
}

} // namespace
} // namespace quarn_core::log_layer
