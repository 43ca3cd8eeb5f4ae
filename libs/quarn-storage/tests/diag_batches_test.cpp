// The diagnostics service's own batches: verbose ticks that send only new lines, a crash's two
// batches, coalesced error storms, a level change that restarts the task, and nothing left behind
// by a dropped service. Time passes only when a test says so.
#include "diag_service_support.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace diag_service_test {
namespace {

TEST_F(DiagTest, VerboseTicksSendOnlyNewLines) {
    set_level_file(" verbose\n");
    make(stub.url());
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 1; }));
    // An idle tick sends nothing.
    sleeper->advance(kTick);
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 2; }));
    // An error is sent at once, without waiting for a tick.
    logger->info("before");
    logger->log(LogLevel::Error, "failed", {{"path", Value("/home/ann/x")}});
    ASSERT_TRUE(stub.wait_for(1));
    // The next tick has nothing new; a line logged after it goes with the following tick.
    sleeper->advance(kTick);
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 3; }));
    logger->info("later");
    sleeper->advance(kTick);
    ASSERT_TRUE(stub.wait_for(2));
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 4; }));

    const auto uploads = stub.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(reasons(uploads), (std::vector<std::string>{"error", "tick"}));
    EXPECT_EQ(event_messages(uploads[0]), (std::vector<std::string>{"before", "failed"}));
    EXPECT_EQ(event_messages(uploads[1]), std::vector<std::string>{"later"});
    const auto& batch = uploads[0].json;
    std::vector<std::string> keys;
    for (const auto& m : batch)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "kind", "reason", "installId", "level",
                                              "sentAt", "events"}));
    EXPECT_EQ(batch.at("kind"), Value("stream"));
    EXPECT_EQ(batch.at("level"), Value("verbose"));
    EXPECT_TRUE(RE2::FullMatch(std::string(batch.at("sentAt").as_string()),
                               R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
    EXPECT_NE(quarn_json::to_string(batch.at("events")).find("/home/<user>/x"), std::string::npos);
}

TEST_F(DiagTest, CrashSendsAnErrorBatchThenACrashBatch) {
    set_level_file("errors");
    make(stub.url());
    diag->report_crash("panic", "index out of range");
    ASSERT_TRUE(stub.wait_for(2));
    auto uploads = stub.uploads();
    std::sort(uploads.begin(), uploads.end(), [](const Upload& a, const Upload& b) {
        return a.json.at("reason").as_string() > b.json.at("reason").as_string();
    });
    EXPECT_EQ(reasons(uploads), (std::vector<std::string>{"error", "crash"}));
    ASSERT_EQ(uploads[0].json.at("events").as_array().size(), 1u);
    const auto line =
        quarn_json::parse(std::string_view(uploads[0].json.at("events").as_array()[0].as_string()))
            .value()
            .as_object();
    EXPECT_EQ(line.at("level"), Value("error"));
    EXPECT_EQ(line.at("msg"), Value("uncaught panic"));
    EXPECT_EQ(line.at("error"), Value("index out of range"));
    EXPECT_TRUE(uploads[1].json.at("events").as_array().empty());
    EXPECT_EQ(sleeper->calls(kTick), 0); // no periodic task at the errors level
}

TEST_F(DiagTest, ErrorStormsAreCoalesced) {
    set_level_file("errors");
    make(stub.url());
    logger->log(LogLevel::Error, "e0");
    ASSERT_TRUE(stub.wait_for(1));
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kGap) == 1; }));
    for (int i = 1; i <= 50; ++i)
        logger->log(LogLevel::Error, "e" + std::to_string(i));
    EXPECT_EQ(stub.count(), 1u); // held back during the quiet gap
    sleeper->advance(kGap);
    ASSERT_TRUE(stub.wait_for(2));
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kGap) == 2; }));
    // Nothing new: the flow ends after this gap, and the next error is sent at once again.
    sleeper->advance(kGap);
    ASSERT_TRUE(eventually([&] {
        logger->log(LogLevel::Error, "after");
        return stub.count() >= 3;
    }));
    const auto uploads = stub.uploads();
    EXPECT_EQ(event_messages(uploads[0]), std::vector<std::string>{"e0"});
    const auto second = event_messages(uploads[1]);
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(second.front(), "e1");
    EXPECT_EQ(second.back(), "e50");
    EXPECT_EQ(event_messages(uploads[2]).front(), "after");
    EXPECT_EQ(reasons(uploads), (std::vector<std::string>{"error", "error", "error"}));
}

TEST_F(DiagTest, LevelChangesRestartThePeriodicTask) {
    make(stub.url());
    EXPECT_EQ(sleeper->calls(kTick), 0);
    diag->set_level(DiagLevel::Verbose);
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 1; }));
    diag->set_level(DiagLevel::Verbose); // a new period: the old task is aborted
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 2; }));
    logger->info("pending line");
    diag->set_level(DiagLevel::Errors);
    EXPECT_EQ(read_file(dir / "diag-level"), "errors");
    sleeper->advance(kTick); // no task is left to tick
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sleeper->calls(kTick), 2);
    EXPECT_EQ(stub.count(), 0u);
}

TEST_F(DiagTest, DroppedServiceLeavesNoTaskOrHookBehind) {
    set_level_file("verbose");
    make(stub.url());
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 1; }));
    std::weak_ptr<Diagnostics> weak = diag;
    diag.reset();
    EXPECT_TRUE(weak.expired());
    logger->log(LogLevel::Error, "after the service");
    sleeper->advance(kTick);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sleeper->calls(kTick), 1);
    EXPECT_EQ(stub.count(), 0u);
}

} // namespace
} // namespace diag_service_test
