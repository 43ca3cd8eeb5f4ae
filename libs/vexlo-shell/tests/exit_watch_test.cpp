// The end on SIGTERM or SIGINT, in a process of its own per case (a death test): the orderly stop
// when it ends, the end at once when it is held past the grace, wherever the hold is.
#include "vexlo_shell/exit_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace exit_watch_test {

namespace {

using namespace std::chrono_literals;
namespace exit_watch = vexlo_shell::exit_watch;

// A thread held for good: a read of a pipe whose write end stays open and unused. Should the
// watch not end the process, the alarm does, with a status no case expects.
[[noreturn]] void hold() {
    ::alarm(60);
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    char byte;
    for (;;)
        [[maybe_unused]] const auto n = ::read(ends[0], &byte, 1);
}

int g_asked[2] = {-1, -1};

// The orderly stop as the program makes it: the ask hands the signal to the main thread, which
// then ends the process with the signal's number as its status.
[[noreturn]] void stop_when_asked(int signal, void (*on_exit)() = nullptr) {
    if (::pipe(g_asked) != 0) std::abort();
    if (exit_watch::arm("t", 2000ms, [](int s) {
            const auto byte = static_cast<unsigned char>(s);
            [[maybe_unused]] const auto n = ::write(g_asked[1], &byte, 1);
        }))
        std::abort();
    if (on_exit) std::atexit(on_exit);
    ::raise(signal);
    unsigned char got = 0;
    if (::read(g_asked[0], &got, 1) != 1) std::abort();
    std::exit(got);
}

class ExitWatch : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitWatch, AnOrderlyStopEndsTheProcessItself) {
    // The ask is given the signal and the stop's own status stands; the watch says nothing.
    const auto silent = testing::Not(testing::HasSubstr("exit:"));
    EXPECT_EXIT(stop_when_asked(SIGTERM), testing::ExitedWithCode(SIGTERM), silent);
    EXPECT_EXIT(stop_when_asked(SIGINT), testing::ExitedWithCode(SIGINT), silent);
}

TEST_F(ExitWatch, AStopHeldPastTheGraceIsCut) {
    // The ask is made and nothing comes of it: the main thread is held on a descriptor.
    EXPECT_EXIT(
        {
            if (exit_watch::arm("t", 300ms, [](int) {})) std::abort();
            ::raise(SIGTERM);
            hold();
        },
        testing::ExitedWithCode(128 + SIGTERM),
        "t: exit: the orderly stop did not end within 300 ms of SIGTERM; ending now");
    // No ask at all (its owner went away): the grace still ends the process.
    EXPECT_EXIT(
        {
            if (exit_watch::arm("t", 300ms, [](int) { std::abort(); })) std::abort();
            exit_watch::forget_ask();
            ::raise(SIGINT);
            hold();
        },
        testing::ExitedWithCode(128 + SIGINT), "within 300 ms of SIGINT; ending now");
}

TEST_F(ExitWatch, AnExitHeldAfterTheStopIsCut) {
    // The stop ran and the process is on its way out, but what runs at exit is held.
    EXPECT_EXIT(stop_when_asked(SIGTERM, [] { hold(); }), testing::ExitedWithCode(128 + SIGTERM),
                "did not end within 2000 ms of SIGTERM");
}

TEST_F(ExitWatch, ASecondSignalEndsAtOnce) {
    // A grace no case waits out: only the second signal can end the process before the alarm.
    EXPECT_EXIT(
        {
            if (exit_watch::arm("t", 1h, [](int) {})) std::abort();
            ::raise(SIGINT);
            ::raise(SIGINT);
            hold();
        },
        testing::ExitedWithCode(128 + SIGINT), "t: exit: a second SIGINT; ending now");
}

} // namespace

} // namespace exit_watch_test
