// Start-up marks: the anchor line, each mark's line, what is kept until the Core log exists and
// what reaches the log after it.
#include "quarn_desktop_lib/marks.hpp"

#include "quarn_core_test/support.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace marks_test {

namespace {

namespace marks = quarn_desktop_lib::embedded_core::marks;
using quarn_core::test::LogCapture;

std::vector<std::pair<std::string, std::string>> phase_events(const LogCapture& log) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : log.events()) {
        EXPECT_EQ(e.target, "quarn::startup");
        if (e.message == "startup phase") out.emplace_back(e.fields.at("phase"), e.fields.at("ms"));
        if (e.message == "startup marks anchor")
            out.emplace_back("<anchor>", e.fields.at("anchor_epoch_ms"));
    }
    return out;
}

TEST(StartupMarks, LinesCarryTheMillisecondsWithOneDecimal) {
    struct Case {
        double ms;
        const char* text;
    };
    for (const Case& c :
         {Case{0.0, "quarn: startup: p +0.0 ms\n"}, Case{1234.56, "quarn: startup: p +1234.6 ms\n"},
          Case{0.04, "quarn: startup: p +0.0 ms\n"}, Case{0.05001, "quarn: startup: p +0.1 ms\n"},
          Case{99999.99, "quarn: startup: p +100000.0 ms\n"}})
        EXPECT_EQ(marks::testing::line("p", c.ms), c.text) << c.ms;
}

TEST(StartupMarks, AnchorBeforeTheEpochReadsZero) {
    using namespace std::chrono;
    EXPECT_EQ(marks::testing::epoch_ms(system_clock::duration::zero()), 0u);
    EXPECT_EQ(marks::testing::epoch_ms(-duration_cast<system_clock::duration>(seconds(5))), 0u);
    EXPECT_EQ(marks::testing::epoch_ms(
                  duration_cast<system_clock::duration>(milliseconds(1'700'000'000'123))),
              1'700'000'000'123u);
    EXPECT_EQ(marks::testing::epoch_ms(duration_cast<system_clock::duration>(microseconds(2'999))),
              2u);
}

TEST(StartupMarks, FirstMarkWritesTheAnchorThenItsOwnLine) {
    marks::testing::reset();
    ::testing::internal::CaptureStderr();
    marks::mark("setup: core config");
    marks::mark("core: start thread");
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(err, m,
                         std::regex("quarn: startup: anchor at epoch ([0-9]+) ms\n"
                                    "quarn: startup: setup: core config \\+0\\.0 ms\n"
                                    "quarn: startup: core: start thread \\+[0-9]+\\.[0-9] ms\n")))
        << err;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(std::stoll(m[1]), now_ms);
    EXPECT_GT(std::stoll(m[1]), now_ms - 60'000);
    const auto kept = marks::testing::kept();
    ASSERT_EQ(kept.entries.size(), 2u);
    EXPECT_EQ(kept.entries[0], (std::pair<std::string, double>{"setup: core config", 0.0}));
    EXPECT_EQ(kept.entries[1].first, "core: start thread");
    EXPECT_GE(kept.entries[1].second, 0.0);
    EXPECT_FALSE(kept.flushed);
}

TEST(StartupMarks, FlushWritesTheKeptMarksInOrderThenMarksGoStraightToTheLog) {
    marks::testing::reset();
    LogCapture log;
    ::testing::internal::CaptureStderr();
    marks::mark("setup: core config");
    marks::mark("core: start thread");
    marks::mark("window built");
    EXPECT_TRUE(phase_events(log).empty()) << "kept until the flush";
    marks::flush();
    auto events = phase_events(log);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, "<anchor>");
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"setup: core config", "0.000000"}));
    EXPECT_EQ(events[2].first, "core: start thread");
    EXPECT_EQ(events[3].first, "window built");
    EXPECT_TRUE(marks::testing::kept().flushed);
    EXPECT_TRUE(marks::testing::kept().entries.empty());

    marks::mark("core: serving");
    events = phase_events(log);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].first, "core: serving");
    EXPECT_TRUE(marks::testing::kept().entries.empty()) << "nothing is kept after the flush";

    // A second flush repeats the anchor only.
    marks::flush();
    events = phase_events(log);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[5].first, "<anchor>");
    EXPECT_EQ(events[5].second, events[0].second) << "the anchor never moves";
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarn: startup: core: serving +"), std::string::npos)
        << "every mark has its line";
}

TEST(StartupMarks, FlushBeforeAnyMarkDoesNothingAndIsNotRepeated) {
    marks::testing::reset();
    LogCapture log;
    marks::flush();
    EXPECT_TRUE(log.events().empty());
    ::testing::internal::CaptureStderr();
    marks::mark("setup: core config");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("quarn: startup: anchor at epoch ")) << err;
    EXPECT_TRUE(log.events().empty()) << "the flush has already happened; the mark is only kept";
    EXPECT_EQ(marks::testing::kept().entries.size(), 1u);
}

TEST(StartupMarks, MarksFromManyThreadsAreAllKeptOnce) {
    marks::testing::reset();
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                marks::mark("t" + std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& t : threads)
        t.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(marks::testing::kept().entries.size(), 200u);
    std::size_t anchors = 0;
    for (std::size_t p = err.find("anchor at epoch"); p != std::string::npos;
         p = err.find("anchor at epoch", p + 1))
        ++anchors;
    EXPECT_EQ(anchors, 1u);
}

} // namespace

} // namespace marks_test
