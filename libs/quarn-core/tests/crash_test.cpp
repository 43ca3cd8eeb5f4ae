#include "quarn_core/crash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace quarn_core::crash::crash_test {
namespace {

struct RecordingDiagnostics : CrashTarget {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> reports;
    void report_crash(std::string_view kind, std::string_view message) override {
        std::lock_guard lock(mutex);
        reports.emplace_back(kind, message);
    }
    std::string redact_text(std::string_view text) const override {
        std::string out(text);
        for (auto pos = out.find("/home/alice"); pos != std::string::npos;
             pos = out.find("/home/alice"))
            out.replace(pos, 11, "/home/<user>");
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }
};

TEST(ShortSourcePath, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/a/b/c/d/e", "c/d/e"},
        {"src/main", "src/main"},
        {"D:\\a\\b\\c\\d", "b/c/d"},
        {"//x", "x"},
        {"/", ""},
        {"", ""},
        {"/a/b", "a/b"},
        {"\\\\srv\\share\\f.cpp", "srv/share/f.cpp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(short_source_path(c.in), c.out) << c.in;
}

// The hook is process-wide and installed once; these tests run in one process, so they count
// reports and previous-handler calls relative to each test's start.
struct Hook : ::testing::Test {
    static inline std::atomic<int> previous_calls{0};
    static void SetUpTestSuite() {
        // What the hook will call after itself. Put in place once per process: once the hook is
        // installed it is the current handler, and a second run of the suite (a repeat) would
        // replace the hook itself, leaving nothing that reports.
        static std::once_flag counting;
        std::call_once(counting, [] {
            set_panic_handler([](const PanicInfo&) { previous_calls.fetch_add(1); });
        });
    }
    void SetUp() override { detail::reset_reported_for_tests(); }
};

TEST_F(Hook, FirstPanicIsReportedOnceAndThePreviousHandlerAlwaysRuns) {
    auto diag = std::make_shared<RecordingDiagnostics>();
    install_panic_hook(diag);
    const int before = previous_calls.load();
    raise_panic(PanicInfo{"boom at /home/alice/x", "/build/core/src/a/b.cpp", 12, 7});
    raise_panic(PanicInfo{"second", "/x.cpp", 1, 1});
    EXPECT_EQ(previous_calls.load() - before, 2);
    ASSERT_EQ(diag->count(), 1u);
    EXPECT_EQ(diag->reports[0].first, "panic");
    EXPECT_EQ(diag->reports[0].second, "boom at /home/<user>/x at src/a/b.cpp:12:7");
}

TEST_F(Hook, NonTextPayload) {
    auto diag = std::make_shared<RecordingDiagnostics>();
    install_panic_hook(diag);
    raise_panic(PanicInfo{std::nullopt, "rel/file.cpp", 3, 4});
    ASSERT_EQ(diag->count(), 1u);
    EXPECT_EQ(diag->reports[0].second, "non-string panic payload at rel/file.cpp:3:4");
}

TEST_F(Hook, ReinstallPointsAtTheNewServiceWithoutChainingTwice) {
    auto old_diag = std::make_shared<RecordingDiagnostics>();
    auto new_diag = std::make_shared<RecordingDiagnostics>();
    install_panic_hook(old_diag);
    install_panic_hook(new_diag);
    const int before = previous_calls.load();
    raise_panic(PanicInfo{"x", "a.cpp", 1, 1});
    EXPECT_EQ(previous_calls.load() - before, 1);
    EXPECT_EQ(old_diag->count(), 0u);
    EXPECT_EQ(new_diag->count(), 1u);
}

TEST_F(Hook, ReleasedServiceIsNotReportedTo) {
    auto diag = std::make_shared<RecordingDiagnostics>();
    install_panic_hook(diag);
    std::weak_ptr<RecordingDiagnostics> weak = diag;
    diag.reset();
    const int before = previous_calls.load();
    raise_panic(PanicInfo{"late", "a.cpp", 1, 1});
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(previous_calls.load() - before, 1);
    // Nothing was reported, so the next service still gets the first report.
    auto next = std::make_shared<RecordingDiagnostics>();
    install_panic_hook(next);
    raise_panic(PanicInfo{"now", "a.cpp", 1, 1});
    EXPECT_EQ(next->count(), 1u);
}

TEST_F(Hook, ConcurrentPanicsFileExactlyOneReport) {
    auto diag = std::make_shared<RecordingDiagnostics>();
    install_panic_hook(diag);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { raise_panic(PanicInfo{"race", "a.cpp", 1, 1}); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(diag->count(), 1u);
}

TEST(PanicOf, PayloadsOfCaughtExceptions) {
    auto info_of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return panic_of(std::current_exception());
        }
        return PanicInfo{};
    };
    EXPECT_EQ(info_of([] { throw std::runtime_error("rt"); }).payload, "rt");
    EXPECT_EQ(info_of([] { throw std::string("str"); }).payload, "str");
    EXPECT_EQ(info_of([] { throw "lit"; }).payload, "lit");
    EXPECT_EQ(info_of([] { throw 42; }).payload, std::nullopt);
    auto p = info_of([] { panic("gave up"); });
    EXPECT_EQ(p.payload, "gave up");
    EXPECT_NE(p.file.find("crash_test.cpp"), std::string::npos);
    EXPECT_GT(p.line, 0u);
}

TEST(UncaughtException, TerminateFilesAReportThenAborts) {
    // Re-run in a fresh process: other tests leave pool threads behind, and fork copies none.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            struct Stderr : CrashTarget {
                void report_crash(std::string_view kind, std::string_view message) override {
                    fprintf(stderr, "REPORT %.*s: %.*s\n", int(kind.size()), kind.data(),
                            int(message.size()), message.data());
                }
                std::string redact_text(std::string_view t) const override {
                    return std::string(t);
                }
            };
            static auto target = std::make_shared<Stderr>();
            detail::reset_reported_for_tests();
            install_panic_hook(target);
            std::thread([] { throw std::runtime_error("nobody caught me"); }).join();
        },
        "REPORT panic: nobody caught me at");
}

} // namespace
} // namespace quarn_core::crash::crash_test
