// Atomic file replacement beside other readers and writers: a reader sees whole contents, unique
// writers of one target do not collide, and the writes that never replace what is there.
#include "atomic_write_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace atomic_write_test {
namespace {

TEST(WriteAtomic, ConcurrentReaderSeesWholeOldOrWholeNewContents) {
    // Large enough that a torn read of a partly written file would show.
    const std::string versions[] = {std::string(300000, 'a'), std::string(200000, 'b'),
                                    pattern_bytes(250000, 9)};
    for (const auto& form : kWriteForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir / "doc.json";
        ASSERT_TRUE(form.write(target, versions[0], {}));

        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> torn{0};
        std::thread reader([&] {
            while (!done.load()) {
                const std::string seen = read_file(target);
                if (std::find(std::begin(versions), std::end(versions), seen) ==
                    std::end(versions)) {
                    torn.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
        int failures = 0;
        for (int i = 0; i < 150; ++i) {
            const TmpName name = i % 2 ? TmpName::Unique : TmpName::Fixed;
            failures += form.write(target, versions[i % 3], AtomicOptions::from(name)) ? 0 : 1;
        }
        // Let the reader finish at least one whole read after the last replacement.
        const int after = reads.load();
        while (reads.load() < after + 2) {
            std::this_thread::yield();
        }
        done.store(true);
        reader.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(torn.load(), 0);
    }
}

TEST(WriteAtomic, UniqueWritersOfOneTargetDoNotCollide) {
    constexpr int kWriters = 4;
    constexpr int kWrites = 50;
    std::vector<std::string> payloads;
    for (int t = 0; t < kWriters; ++t) {
        payloads.push_back(pattern_bytes(50000 + 1000 * t, 100 + t));
    }
    const auto check = [&](const TempDir& dir, int failures) {
        EXPECT_EQ(failures, 0);
        const std::string final_contents = read_file(dir / "queue.json");
        EXPECT_NE(std::find(payloads.begin(), payloads.end(), final_contents), payloads.end());
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"queue.json"});
    };

    { // Plain threads with the blocking form.
        TempDir dir;
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kWrites; ++i) {
                    if (!write_atomic_blocking(dir / "queue.json", payloads[t], TmpName::Unique)) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
        check(dir, failures.load());
    }
    { // Concurrent tasks with the asynchronous form; their steps overlap on the blocking pool.
        TempDir dir;
        int failures = 0;
        boost::asio::io_context ctx;
        for (int t = 0; t < kWriters * kWrites; ++t) {
            boost::asio::co_spawn(
                ctx,
                quarn_storage::atomic::write_atomic(dir / "queue.json", payloads[t % kWriters],
                                                    TmpName::Unique),
                [&](std::exception_ptr e, Result r) { failures += (e || !r) ? 1 : 0; });
        }
        ctx.run();
        check(dir, failures);
    }
}

TEST(WriteAtomic, KeepExistingNeverReplacesWhatIsThere) {
    TempDir dir;
    AtomicOptions keep = AtomicOptions::from(TmpName::Unique);
    keep.keep_existing = true;

    const fs::path fresh = dir / "fresh.wav";
    ASSERT_TRUE(write_atomic_blocking(fresh, "first", keep));
    EXPECT_EQ(read_file(fresh), "first");

    // A file, a folder and a dangling link are all left as they are, and the temporary goes.
    write_file(dir / "file.wav", "theirs");
    fs::create_directory(dir / "folder.wav");
    fs::create_symlink(dir / "nowhere", dir / "link.wav");
    for (const char* name : {"file.wav", "folder.wav", "link.wav", "fresh.wav"}) {
        SCOPED_TRACE(name);
        const auto written = write_atomic_blocking(dir / name, "ours", keep);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(dir / "file.wav"), "theirs");
    EXPECT_EQ(read_file(fresh), "first");
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file.wav", "folder.wav", "fresh.wav", "link.wav"}));
}

TEST(RenameNoReplace, MovesFilesAndFoldersOnlyToFreeNames) {
    TempDir dir;
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    EXPECT_EQ(quarn_storage::atomic::rename_no_replace(dir / "a", dir / "b"),
              std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "b"), "b");
    EXPECT_FALSE(quarn_storage::atomic::rename_no_replace(dir / "a", dir / "c"));
    EXPECT_EQ(read_file(dir / "c"), "a");
    EXPECT_FALSE(fs::exists(dir / "a"));

    fs::create_directory(dir / "staging");
    fs::create_directory(dir / "taken"); // empty: a plain rename would replace it
    EXPECT_EQ(quarn_storage::atomic::rename_no_replace(dir / "staging", dir / "taken"),
              std::errc::file_exists);
    EXPECT_TRUE(fs::is_directory(dir / "staging"));
    EXPECT_FALSE(quarn_storage::atomic::rename_no_replace(dir / "staging", dir / "final"));
    EXPECT_TRUE(fs::is_directory(dir / "final"));
    EXPECT_EQ(quarn_storage::atomic::rename_no_replace(dir / "missing", dir / "other"),
              std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace atomic_write_test
