#include "quarn_log/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace log_test {

namespace {

using quarn_json::Value;
using namespace quarn_log;
using namespace std::chrono_literals;

TEST(Levels, Names) {
    EXPECT_EQ(level_name(Level::Trace), "trace");
    EXPECT_EQ(level_name(Level::Debug), "debug");
    EXPECT_EQ(level_name(Level::Info), "info");
    EXPECT_EQ(level_name(Level::Warn), "warn");
    EXPECT_EQ(level_name(Level::Error), "error");
}

TEST(ProcessSink, NothingInstalledDropsEvents) {
    ASSERT_FALSE(enabled());
    ASSERT_EQ(installed(), nullptr);
    warn("quarn_log::test", "nobody hears this"); // must not crash
}

TEST(ProcessSink, ScopedSinkReplacesAndRestores) {
    auto outer = std::make_shared<MemorySink>();
    auto inner = std::make_shared<MemorySink>();
    {
        ScopedSink a(outer);
        EXPECT_TRUE(enabled());
        info("quarn_log::test", "one", {{"n", Value(1)}});
        {
            ScopedSink b(inner);
            error("quarn_log::test", "two");
        }
        debug("quarn_log::test", "three");
    }
    EXPECT_FALSE(enabled());
    info("quarn_log::test", "four");

    const auto seen = outer->events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].level, Level::Info);
    EXPECT_EQ(seen[0].target, "quarn_log::test");
    EXPECT_EQ(seen[0].message, "one");
    ASSERT_NE(seen[0].field("n"), nullptr);
    EXPECT_EQ(seen[0].field("n")->as_int64(), 1);
    EXPECT_EQ(seen[1].message, "three");
    EXPECT_EQ(seen[1].level, Level::Debug);
    ASSERT_EQ(inner->events().size(), 1u);
    EXPECT_EQ(inner->events()[0].level, Level::Error);
}

TEST(ProcessSink, EmitWithTargetAddsTheTargetLast) {
    auto sink = std::make_shared<MemorySink>();
    ScopedSink scope(sink);
    emit_with_target(Level::Warn, "quarn_plugins::registry", "plugin removed",
                     {{"id", Value("vx.a")}});
    const auto seen = sink->events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "quarn_plugins::registry");
    ASSERT_EQ(seen[0].fields.size(), 2u);
    EXPECT_EQ(seen[0].fields[0].first, "id");
    EXPECT_EQ(seen[0].fields[1].first, "target");
    EXPECT_EQ(seen[0].fields[1].second.as_string(), "quarn_plugins::registry");
}

// A sink that logs again from inside its own event: the process-wide sink is called outside any
// lock, so this neither deadlocks nor loses the inner event.
struct Echoing final : Sink {
    MemorySink seen;
    void event(Level level, std::string_view target, std::string_view message,
               const Fields& fields) override {
        seen.event(level, target, message, fields);
        if (message == "outer") quarn_log::info(target, "inner");
    }
};

TEST(ProcessSink, SinkMayLogFromInsideAnEvent) {
    auto sink = std::make_shared<Echoing>();
    ScopedSink scope(sink);
    warn("quarn_log::test", "outer");
    const auto seen = sink->seen.events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "outer");
    EXPECT_EQ(seen[1].message, "inner");
}

// A process installs once; this runs in a process of its own.
TEST(ProcessSink, InstallOnlyOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        auto first = std::make_shared<MemorySink>();
        if (!install(first)) std::exit(2);
        if (install(std::make_shared<MemorySink>())) std::exit(3); // a second install must fail
        if (installed() != first) std::exit(4);
        info("quarn_log::test", "kept");
        if (first->count("kept") != 1u) std::exit(5);
        std::fputs("checked\n", stderr);
        std::exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "checked");
}

TEST(Console, TheLineNamesTheTargetAndFillsTheMessage) {
    EXPECT_EQ(console_line("quarn", "no thread for Core start; starting it before the window", {}),
              "quarn: no thread for Core start; starting it before the window");
    EXPECT_EQ(console_line("quarn", "stale {lock}: {reason}; taking it",
                           {{"lock", Value("wevo-instance.lock")},
                            {"reason", Value("pid 999 is not running")}}),
              "quarn: stale wevo-instance.lock: pid 999 is not running; taking it");
    // Numbers and other values as JSON; a name used twice, twice; the last field of a name.
    EXPECT_EQ(console_line("quarn", "exit: {step} timed out after {ms} ms ({step})",
                           {{"step", Value("core.shutdown")},
                            {"ms", Value(std::uint64_t{50})},
                            {"step", Value("lan.shutdown")}}),
              "quarn: exit: lan.shutdown timed out after 50 ms (lan.shutdown)");
    // Fields the message does not name follow it, in their order.
    EXPECT_EQ(
        console_line(
            "vexlo_shell::menu", "menu item failed",
            {{"id", Value("view.reload")}, {"error", Value("no window")}, {"ok", Value(false)}}),
        "vexlo_shell::menu: menu item failed id=view.reload error=no window ok=false");
    // Braces that name no field are text.
    EXPECT_EQ(console_line("t", "{} {missing} {a-b} {x", {{"x", Value(1)}}),
              "t: {} {missing} {a-b} {x x=1");
}

TEST(Console, EmitOrConsoleWritesTheLineOnlyWhileNothingIsInstalled) {
    ASSERT_FALSE(enabled());
    testing::internal::CaptureStderr();
    emit_or_console(Level::Warn, "quarn", "window off-screen ({variable}=1)",
                    {{"variable", Value("QUARN_TEST_OFFSCREEN")}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: window off-screen (QUARN_TEST_OFFSCREEN=1)\n");

    auto memory = std::make_shared<MemorySink>();
    {
        ScopedSink scoped(memory);
        testing::internal::CaptureStderr();
        emit_or_console(Level::Warn, "quarn", "stale {lock}", {{"lock", Value("l")}});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    const auto events = memory->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "quarn");
    EXPECT_EQ(events[0].message, "stale {lock}");
    ASSERT_NE(events[0].field("lock"), nullptr);
    EXPECT_EQ(*events[0].field("lock"), Value("l"));
}

TEST(Console, ConsoleWritesWhateverIsInstalled) {
    auto memory = std::make_shared<MemorySink>();
    ScopedSink scoped(memory);
    testing::internal::CaptureStderr();
    console("quarn", "exit: {step}", {{"step", Value("core.shutdown done")}});
    ConsoleSink().event(Level::Error, "quarn", "core shutdown: {error}", {{"error", Value("x")}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: exit: core.shutdown done\nquarn: core shutdown: x\n");
    EXPECT_TRUE(memory->events().empty());
}

TEST(LogHandle, EmptyDropsAndGivenSinkReceives) {
    Log empty;
    empty.error("quarn_log::test", "dropped"); // must not crash
    EXPECT_EQ(empty.sink(), nullptr);

    auto sink = std::make_shared<MemorySink>();
    Log log(sink);
    log.warn("quarn_log::test", "given", {{"a", Value("x")}, {"a", Value("y")}});
    const auto seen = sink->with_message("given");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, Level::Warn);
    ASSERT_EQ(seen[0].fields.size(), 2u) << "repeated names are kept for the sink to decide";
    EXPECT_EQ(seen[0].field("a")->as_string(), "y");
    EXPECT_EQ(seen[0].field("b"), nullptr);
}

TEST(MemorySinkWait, WakesWhenAnotherThreadLogs) {
    auto sink = std::make_shared<MemorySink>();
    Log log(sink);
    EXPECT_FALSE(sink->wait_for("late", 1, 1ms));
    std::thread other([&] {
        log.info("quarn_log::test", "late");
        log.info("quarn_log::test", "late");
    });
    EXPECT_TRUE(sink->wait_for("late", 2, 10s));
    other.join();
    EXPECT_EQ(sink->count("late"), 2u);
}

} // namespace

} // namespace log_test
