// The log layer: log events of the whole process into Core log lines.
#include "quarn_storage/logger.hpp"

#include "test_support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace log_layer_test {

namespace {

using quarn_json::Value;
using quarn_log::Level;
using quarn_storage::logger::level_of;
using quarn_storage::logger::Logger;
using quarn_storage::logger::LogLayer;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;

struct Layer : ::testing::Test {
    TempDir dir;
    std::shared_ptr<Logger> logger = Logger::create(dir.path(), false);
    std::shared_ptr<LogLayer> layer = std::make_shared<LogLayer>(logger);
    quarn_log::ScopedSink scope{layer};

    // The lines written so far without their time stamps.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : logger->recent_events()) {
            const auto at = line.find(R"(,"level":)");
            out.push_back("{" + line.substr(at + 1));
        }
        return out;
    }
};

TEST_F(Layer, LevelFilterTable) {
    struct Case {
        Level level;
        std::string target;
        std::optional<Level> expected;
    } cases[] = {
        {Level::Trace, "quarn_core::x", std::nullopt},
        {Level::Debug, "quarn_core::x", Level::Debug},
        {Level::Debug, "quarn", Level::Debug},
        {Level::Debug, "hyper::proto", std::nullopt},
        {Level::Info, "hyper::proto", Level::Info},
        {Level::Warn, "other", Level::Warn},
        {Level::Error, "other", Level::Error},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_of(c.level, c.target), c.expected) << c.target;
        const auto before = logger->recent_events().size();
        quarn_log::emit(c.level, c.target, "m");
        const auto after = logger->recent_events();
        EXPECT_EQ(after.size() - before, c.expected ? 1u : 0u) << c.target;
        if (c.expected && after.size() > before) {
            const std::string level(quarn_log::level_name(*c.expected));
            EXPECT_NE(after.back().find(R"("level":")" + level + R"(","msg":"m"})"),
                      std::string::npos)
                << after.back();
        }
    }
}

TEST_F(Layer, WritesTheMessageAndTheFieldsButNotTheTarget) {
    quarn_log::warn("quarn_core::server", "quarn core listening",
                    {{"addr", Value("127.0.0.1:5")}, {"n", Value(3)}});
    // A repeated name replaces the earlier value in its place, as every Core log line does.
    quarn_log::info("quarn_core::t", "again",
                    {{"s", Value("text")}, {"b", Value(true)}, {"s", Value("again")}});
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  R"({"level":"warn","msg":"quarn core listening","addr":"127.0.0.1:5","n":3})",
                  R"({"level":"info","msg":"again","s":"again","b":true})"}));
    const std::string file = read_file(dir / "logs" / "main.log");
    EXPECT_NE(file.find("quarn core listening"), std::string::npos);
    EXPECT_EQ(file.find("quarn_core::server"), std::string::npos);
}

TEST_F(Layer, EventRaisedInsideTheLoggerIsDropped) {
    // The error hook runs inside the write of an error event, on the same thread.
    logger->set_error_hook([] { quarn_log::error("quarn_core::t", "raised while logging"); });
    quarn_log::error("quarn_core::t", "outer");
    auto seen = lines();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], R"({"level":"error","msg":"outer"})");
    // The flag is cleared again: the next event is logged.
    logger->set_error_hook(nullptr);
    quarn_log::info("quarn_core::t", "next");
    EXPECT_EQ(lines().size(), 2u);
}

} // namespace

} // namespace log_layer_test
