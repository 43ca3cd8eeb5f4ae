// The write-back watch on a job's staging folder, on real folders with the kernel's inotify.
#include "quarn_stems/promote.hpp"

#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_storage/fd.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace stem_writeback_test {

namespace {

using quarn_stems::promote::kMaxStagedWriteback;
using quarn_stems::promote::StagedWriteback;
namespace fs = std::filesystem;

fs::path staging_in(const quarn_test::TempDir& dir) {
    const fs::path staging = dir / "track-1" / "stems" / ".staging" / "job1";
    fs::create_directories(staging);
    return staging;
}

// Runs what is ready on the context until `done` holds (ten seconds at most); whether it held.
bool runs_until(boost::asio::io_context& ctx, const std::function<bool()>& done) {
    return quarn_test::eventually([&] {
        ctx.restart();
        ctx.poll();
        return done();
    });
}

// Whether the context runs out of work (the watch has ended) within ten seconds.
bool runs_out(boost::asio::io_context& ctx) {
    ctx.restart();
    ctx.run_for(std::chrono::seconds(10));
    return ctx.stopped();
}

TEST(StemStaging, WriteBackStartsAsEachStagedFileIsClosed) {
    quarn_test::TempDir dir;
    const fs::path staging = staging_in(dir);
    boost::asio::io_context ctx;
    std::vector<std::string> started;
    auto watch = StagedWriteback::watch(ctx.get_executor(), staging,
                                        [&](const std::string& name) { started.push_back(name); });
    ASSERT_TRUE(watch);
    // Only regular files closed in the folder itself: a FIFO (opened without waiting for a
    // writer) and a file in a folder below are left out, in the order the events came.
    quarn_test::write_file(staging / "drums.wav", "d");
    ASSERT_EQ(::mkfifo((staging / "pipe").c_str(), 0600), 0);
    {
        quarn_storage::UniqueFd pipe(::open((staging / "pipe").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(pipe);
        ASSERT_EQ(::write(pipe.get(), "x", 1), 1);
    }
    quarn_test::write_file(staging / "sub" / "inner.wav", "i");
    quarn_test::write_file(staging / "bass.wav", "b");
    ASSERT_TRUE(runs_until(ctx, [&] { return started.size() >= 2; }));
    EXPECT_EQ(started, (std::vector<std::string>{"drums.wav", "bass.wav"}));

    // Stopped: the watch ends, and a file closed afterwards is not taken up.
    watch.reset();
    EXPECT_TRUE(runs_out(ctx));
    quarn_test::write_file(staging / "late.wav", "l");
    EXPECT_TRUE(runs_out(ctx));
    EXPECT_EQ(started.size(), 2u);

    EXPECT_FALSE(StagedWriteback::watch(ctx.get_executor(), dir / "missing"));
    quarn_test::write_file(dir / "plain", "x");
    EXPECT_FALSE(StagedWriteback::watch(ctx.get_executor(), dir / "plain"));
}

TEST(StemStaging, WriteBackWatchIsBounded) {
    quarn_test::TempDir dir;
    const fs::path staging = staging_in(dir);
    boost::asio::io_context ctx;
    std::size_t started = 0;
    auto watch =
        StagedWriteback::watch(ctx.get_executor(), staging, [&](const std::string&) { ++started; });
    ASSERT_TRUE(watch);
    // A separator that closes files without end takes no more of the pool than the cap allows:
    // the watch ends by itself there, though it is not stopped.
    for (std::size_t i = 0; i < kMaxStagedWriteback + 5; ++i)
        quarn_test::write_file(staging / ("s" + std::to_string(i) + ".wav"), "x");
    EXPECT_TRUE(runs_out(ctx));
    EXPECT_EQ(started, kMaxStagedWriteback);
}

} // namespace

} // namespace stem_writeback_test
