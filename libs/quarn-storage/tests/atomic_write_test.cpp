#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_test/sync_log.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace atomic_write_test {

namespace {

namespace fs = std::filesystem;
using quarn_storage::atomic::AtomicOptions;
using quarn_storage::atomic::AtomicWrite;
using quarn_storage::atomic::Durability;
using quarn_storage::atomic::Result;
using quarn_storage::atomic::tmp_sibling;
using quarn_storage::atomic::TmpName;
using quarn_storage::atomic::blocking::write_atomic_blocking;
using quarn_storage::testing::file_mode;
using quarn_storage::testing::pattern_bytes;
using quarn_storage::testing::read_file;
using quarn_storage::testing::run_awaitable;
using quarn_storage::testing::ScopedUmask;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

bool is_unique_tmp_of(const fs::path& tmp, const fs::path& target) {
    const std::string t = tmp.native();
    const std::string prefix = target.native() + ".";
    if (t.size() != prefix.size() + 36 + 4 || t.compare(0, prefix.size(), prefix) != 0 ||
        !t.ends_with(".tmp")) {
        return false;
    }
    const std::string uuid = t.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = uuid[i];
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

AtomicOptions opts(TmpName name, bool remove_tmp_on_error,
                   Durability durability = Durability::Synced,
                   std::optional<std::uint32_t> mode = std::nullopt) {
    AtomicOptions o;
    o.tmp_name = name;
    o.remove_tmp_on_error = remove_tmp_on_error;
    o.durability = durability;
    o.mode = mode;
    return o;
}

// The blocking and the asynchronous forms must behave the same, so most cases run through both.
struct WriteForm {
    const char* name;
    Result (*write)(const fs::path&, const std::string&, const AtomicOptions&);
};
constexpr WriteForm kWriteForms[] = {
    {"blocking", [](const fs::path& t, const std::string& c,
                    const AtomicOptions& o) { return write_atomic_blocking(t, c, o); }},
    {"async",
     [](const fs::path& t, const std::string& c, const AtomicOptions& o) {
         return run_awaitable(quarn_storage::atomic::write_atomic(t, c, o));
     }},
};

struct StepForm {
    const char* name;
    Result (*stage)(const AtomicWrite&, const std::string&);
    Result (*commit)(const AtomicWrite&);
    Result (*discard)(const AtomicWrite&);
};
constexpr StepForm kStepForms[] = {
    {"blocking", [](const AtomicWrite& w, const std::string& c) { return w.stage_blocking(c); },
     [](const AtomicWrite& w) { return w.commit_blocking(); },
     [](const AtomicWrite& w) { return w.discard_blocking(); }},
    {"async", [](const AtomicWrite& w, const std::string& c) { return run_awaitable(w.stage(c)); },
     [](const AtomicWrite& w) { return run_awaitable(w.commit()); },
     [](const AtomicWrite& w) { return run_awaitable(w.discard()); }},
};

// ---------------------------------------------------------------------------------------------
// Names and options

TEST(TmpSibling, FixedNameAppendsTmpToTheWholePath) {
    const struct {
        const char* target;
        const char* tmp;
    } cases[] = {
        {"/p/library.json", "/p/library.json.tmp"},
        {"/d/x.json", "/d/x.json.tmp"},
        {"relative/no-extension", "relative/no-extension.tmp"},
        {"/p/archive.tar.gz", "/p/archive.tar.gz.tmp"},
        {"/p/caf\xc3\xa9 \xff.json", "/p/caf\xc3\xa9 \xff.json.tmp"}, // bytes kept as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tmp_sibling(c.target, false).native(), c.tmp);
    }
}

TEST(TmpSibling, UniqueNamesCarryAFreshUuid) {
    const fs::path target = "/p/library.json";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const fs::path tmp = tmp_sibling(target, true);
        EXPECT_TRUE(is_unique_tmp_of(tmp, target)) << tmp;
        EXPECT_TRUE(seen.insert(tmp.native()).second) << tmp;
    }
}

TEST(AtomicOptions, DefaultsAndTheMeaningOfABareTmpName) {
    const AtomicOptions d;
    EXPECT_FALSE(d.mode.has_value());
    EXPECT_EQ(d.tmp_name, TmpName::Fixed);
    EXPECT_EQ(d.durability, Durability::Synced);
    EXPECT_TRUE(d.synced());
    EXPECT_FALSE(d.remove_tmp_on_error);
    EXPECT_FALSE(d.keep_existing);
    EXPECT_EQ(static_cast<int>(TmpName::Fixed), 0);
    EXPECT_EQ(static_cast<int>(TmpName::Unique), 1);

    for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
        const AtomicOptions o = AtomicOptions::from(name);
        EXPECT_EQ(o, opts(name, /*remove_tmp_on_error=*/true));
        EXPECT_EQ(AtomicWrite("/p/x", name).options(), o);
        // The unsynced form differs in that alone.
        const AtomicOptions cache = AtomicOptions::rebuildable_cache(name);
        EXPECT_EQ(cache, opts(name, true, Durability::RebuildableCache));
        EXPECT_FALSE(cache.synced());
    }
}

TEST(AtomicWrite, ComputesItsTemporaryOnceAndTouchesNothing) {
    TempDir dir;
    const fs::path target = dir / "missing-folder" / "x.json";

    const AtomicWrite fixed(target);
    EXPECT_EQ(fixed.target(), target);
    EXPECT_EQ(fixed.tmp().native(), target.native() + ".tmp");
    EXPECT_EQ(fixed.tmp(), fixed.tmp()); // stable

    const AtomicWrite a(target, TmpName::Unique);
    const AtomicWrite b(target, opts(TmpName::Unique, false));
    EXPECT_TRUE(is_unique_tmp_of(a.tmp(), target)) << a.tmp();
    EXPECT_TRUE(is_unique_tmp_of(b.tmp(), target)) << b.tmp();
    EXPECT_NE(a.tmp(), b.tmp());

    EXPECT_TRUE(entries(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Successful replacement

TEST(WriteAtomic, WritesTheTargetAndLeavesNoTemporary) {
    const std::string contents[] = {"", "{\"tracks\":[]}\n", pattern_bytes(1 << 20, 7)};
    const AtomicOptions options[] = {
        AtomicOptions{},
        AtomicOptions::from(TmpName::Unique),
        AtomicOptions::rebuildable_cache(TmpName::Fixed),
        opts(TmpName::Unique, false, Durability::Synced, 0600),
    };
    for (const auto& form : kWriteForms) {
        for (const auto& c : contents) {
            for (const auto& o : options) {
                SCOPED_TRACE(testing::Message()
                             << form.name << " size " << c.size() << " unique "
                             << (o.tmp_name == TmpName::Unique) << " synced " << o.synced());
                TempDir dir;
                const fs::path target = dir / "x.json";
                const Result r = form.write(target, c, o);
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(read_file(target), c);
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
                EXPECT_EQ(entries(dir.path()), std::set<std::string>{"x.json"});
            }
        }
    }
}

TEST(WriteAtomic, AcceptsTextOrBytesWithOptionsOrATmpName) {
    TempDir dir;
    const std::string text = pattern_bytes(1000, 3);
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    const std::vector<std::byte> owned(bytes.begin(), bytes.end());
    const std::string_view whole = text;
    const std::string_view pieces[] = {
        whole.substr(0, 10), {}, whole.substr(10, 500), whole.substr(510)};
    namespace atomic = quarn_storage::atomic;
    const struct {
        const char* name;
        Result result;
    } writes[] = {
        {"b1", write_atomic_blocking(dir / "b1", bytes)},
        {"b2", write_atomic_blocking(dir / "b2", bytes, TmpName::Unique)},
        {"b3", write_atomic_blocking(dir / "b3", text, TmpName::Unique)},
        {"b4", write_atomic_blocking(dir / "b4", pieces, AtomicOptions{})},
        {"a1", run_awaitable(atomic::write_atomic(dir / "a1", owned))},
        {"a2", run_awaitable(atomic::write_atomic(dir / "a2", owned, TmpName::Unique))},
        {"a3", run_awaitable(atomic::write_atomic(dir / "a3", text, TmpName::Unique))},
        {"a4", run_awaitable(atomic::write_atomic(dir / "a4", text))},
    };
    for (const auto& w : writes) {
        ASSERT_TRUE(w.result) << w.name;
        EXPECT_EQ(read_file(dir / w.name), text) << w.name;
    }
    EXPECT_EQ(entries(dir.path()).size(), std::size(writes));
}

TEST(WriteAtomic, ReplacesAnExistingTarget) {
    for (const auto& form : kWriteForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir / "doc.json";
        write_file(target, std::string(10000, 'o')); // longer than the new contents
        ASSERT_TRUE(form.write(target, "new", {}));
        EXPECT_EQ(read_file(target), "new");
    }
}

TEST(WriteAtomic, WorksForATargetInTheCurrentFolder) {
    for (const auto& form : kWriteForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path before = fs::current_path();
        fs::current_path(dir.path());
        // Synced, the folder of a bare file name must be synced as ".".
        const Result result = form.write("doc.json", "here", opts(TmpName::Fixed, true));
        fs::current_path(before);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(dir / "doc.json"), "here");
    }
}

// A stale temporary from a crash (or planted by someone else) must not make the write fail, must
// not lend its permission bits to the result, and must not be followed if it is a symlink.
TEST(WriteAtomic, StaleTemporaryIsReplacedNotReused) {
    for (const auto& form : kWriteForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir / "keys.json";
        const fs::path stale = target.native() + ".tmp";
        write_file(stale, std::string(5000, 's'));
        fs::permissions(stale, fs::perms::all); // 0777

        ASSERT_TRUE(
            form.write(target, "secret", opts(TmpName::Fixed, true, Durability::Synced, 0600)));
        EXPECT_EQ(read_file(target), "secret");
        EXPECT_EQ(file_mode(target), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    }
}

TEST(WriteAtomic, StaleTemporarySymlinkIsNotFollowed) {
    TempDir outside;
    const fs::path victim = outside / "victim.txt";
    write_file(victim, "untouched");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);

    for (const auto& form : kWriteForms) {
        for (bool remove_on_error : {true, false}) {
            SCOPED_TRACE(testing::Message() << form.name << " remove " << remove_on_error);
            TempDir dir;
            const fs::path target = dir / "doc.json";
            fs::create_symlink(victim, target.native() + ".tmp");

            ASSERT_TRUE(form.write(target, "new contents", opts(TmpName::Fixed, remove_on_error)));
            EXPECT_EQ(read_file(victim), "untouched");
            EXPECT_EQ(file_mode(victim), 0600u);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            EXPECT_EQ(read_file(target), "new contents");
            EXPECT_EQ(entries(dir.path()), std::set<std::string>{"doc.json"});
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Permission bits

TEST(AtomicWrite, ModeIsTheRequestedBitsLessTheUmask) {
    const struct {
        mode_t umask;
        std::optional<std::uint32_t> mode;
        unsigned expected;
    } cases[] = {
        {022, std::nullopt, 0644}, {027, std::nullopt, 0640}, {077, std::nullopt, 0600},
        {000, std::nullopt, 0666}, {022, 0600, 0600},         {077, 0600, 0600},
        {027, 0666, 0640},         {000, 0640, 0640},         {022, 0400, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::oct << "umask " << c.umask << " mode " << c.mode.value_or(0));
        TempDir dir;
        const fs::path target = dir / "f";
        const ScopedUmask mask(c.umask);
        for (const auto& form : kWriteForms) {
            for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
                ASSERT_TRUE(
                    form.write(target, "x", opts(name, true, Durability::RebuildableCache, c.mode)))
                    << form.name;
                EXPECT_EQ(file_mode(target), c.expected) << form.name;
            }
        }
        // The staged file has its final bits before the rename.
        const AtomicWrite w(target,
                            opts(TmpName::Fixed, true, Durability::RebuildableCache, c.mode));
        ASSERT_TRUE(w.stage_blocking("y"));
        EXPECT_EQ(file_mode(w.tmp()), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(WriteAtomic, MissingFolderFailsWithNotFoundAndCreatesNothing) {
    for (const auto& form : kWriteForms) {
        for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
            for (bool remove_on_error : {true, false}) {
                TempDir dir;
                const fs::path target = dir / "no-such-folder" / "x.json";
                const Result result = form.write(target, "data", opts(name, remove_on_error));
                ASSERT_FALSE(result) << form.name;
                EXPECT_EQ(result.error(), std::error_code(ENOENT, std::system_category()));
                EXPECT_TRUE(entries(dir.path()).empty());
            }
        }
    }
}

TEST(WriteAtomic, FailedRenameKeepsOrRemovesTheCompleteTemporary) {
    const std::string contents = pattern_bytes(70000, 11);
    for (const auto& form : kWriteForms) {
        for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
            for (bool remove_on_error : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << form.name << " unique " << (name == TmpName::Unique) << " remove "
                             << remove_on_error);
                TempDir dir;
                // A non-empty folder cannot be replaced by a file.
                const fs::path target = dir / "x.json";
                fs::create_directory(target);
                write_file(target / "inside", "keep");

                const Result result = form.write(target, contents, opts(name, remove_on_error));
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), std::error_code(EISDIR, std::system_category()));
                EXPECT_EQ(read_file(target / "inside"), "keep");

                std::set<std::string> left = entries(dir.path());
                left.erase("x.json");
                if (remove_on_error) {
                    EXPECT_TRUE(left.empty());
                } else {
                    ASSERT_EQ(left.size(), 1u);
                    const fs::path tmp = dir / *left.begin();
                    if (name == TmpName::Fixed) {
                        EXPECT_EQ(tmp.filename(), "x.json.tmp");
                    } else {
                        EXPECT_TRUE(is_unique_tmp_of(tmp, target)) << tmp;
                    }
                    EXPECT_EQ(read_file(tmp), contents);
                }
            }
        }
    }
}

// RLIMIT_FSIZE makes the kernel refuse writes past a size, which gives a real failing write: a
// short write first (which must be continued), then EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool ok_ = false;
};

TEST(WriteAtomic, FailedWriteKeepsOrRemovesThePartialTemporary) {
    const std::string contents = pattern_bytes(20000, 5);
    for (const auto& form : kWriteForms) {
        for (bool remove_on_error : {true, false}) {
            SCOPED_TRACE(testing::Message() << form.name << " remove " << remove_on_error);
            TempDir dir;
            const fs::path target = dir / "x.json";
            write_file(target, "old");
            std::optional<Result> result;
            {
                const FileSizeLimit limit(8192);
                ASSERT_TRUE(limit.ok());
                result = form.write(target, contents, opts(TmpName::Fixed, remove_on_error));
            }
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error(), std::error_code(EFBIG, std::system_category()));
            EXPECT_EQ(read_file(target), "old");
            const fs::path tmp = target.native() + ".tmp";
            if (remove_on_error) {
                EXPECT_FALSE(fs::exists(tmp));
            } else {
                EXPECT_EQ(read_file(tmp), contents.substr(0, 8192));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The staged writer's own steps

TEST(AtomicWrite, StageThenCommitReplacesOnlyAtTheRename) {
    for (const auto& form : kStepForms) {
        for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
            SCOPED_TRACE(testing::Message()
                         << form.name << " unique " << (name == TmpName::Unique));
            TempDir dir;
            const fs::path target = dir / "doc.json";
            write_file(target, "old");
            const AtomicWrite w(target, name);

            ASSERT_TRUE(form.stage(w, "new"));
            EXPECT_EQ(read_file(w.tmp()), "new");
            EXPECT_EQ(read_file(target), "old");

            ASSERT_TRUE(form.commit(w));
            EXPECT_EQ(read_file(target), "new");
            EXPECT_FALSE(fs::exists(w.tmp()));

            // Committing again finds no temporary.
            const Result again = form.commit(w);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), std::error_code(ENOENT, std::system_category()));
            EXPECT_EQ(read_file(target), "new");
        }
    }
}

TEST(AtomicWrite, DiscardRemovesTheStagedFileAndLeavesTheTarget) {
    for (const auto& form : kStepForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir / "doc.json";
        write_file(target, "old");
        const AtomicWrite w(target, TmpName::Unique);
        ASSERT_TRUE(form.stage(w, "new"));
        ASSERT_TRUE(fs::exists(w.tmp()));
        EXPECT_TRUE(form.discard(w));
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"doc.json"});
        EXPECT_EQ(read_file(target), "old");
    }
}

TEST(AtomicWrite, DiscardSucceedsWhenThereIsNothingToRemove) {
    for (const auto& form : kStepForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path targets[] = {dir / "never-staged.json", dir / "missing" / "x.json"};
        for (const auto& target : targets) {
            for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
                EXPECT_TRUE(form.discard(AtomicWrite(target, name))) << target;
            }
        }
        // A temporary that cannot be removed (here a non-empty folder) is dropped silently too.
        const fs::path busy = dir / "busy.json";
        fs::create_directories(busy.native() + ".tmp/sub");
        EXPECT_TRUE(form.discard(AtomicWrite(busy)));
        EXPECT_TRUE(fs::exists(busy.native() + ".tmp/sub"));
    }
}

TEST(AtomicWrite, DroppedWriterLeavesItsTemporaryBehind) {
    for (const auto& form : kStepForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir / "doc.json";
        fs::path tmp;
        {
            const AtomicWrite w(target, TmpName::Unique);
            ASSERT_TRUE(form.stage(w, "staged"));
            tmp = w.tmp();
        }
        EXPECT_EQ(read_file(tmp), "staged");
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(AtomicWrite, StagingAgainStartsFromAnEmptyFile) {
    for (const auto& form : kStepForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const AtomicWrite w(dir / "doc.json");
        ASSERT_TRUE(form.stage(w, std::string(4096, 'a')));
        ASSERT_TRUE(form.stage(w, "b"));
        ASSERT_TRUE(form.commit(w));
        EXPECT_EQ(read_file(dir / "doc.json"), "b");
    }
}

// ---------------------------------------------------------------------------------------------
// Concurrency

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

namespace {

using quarn_storage::atomic::sync_file;
using quarn_storage::atomic::sync_folder;
using quarn_storage::atomic::sync_tree;

// Durable is what a write is unless its caller names it a rebuildable cache: the default
// options, a bare temporary name and the steps of AtomicWrite all sync.
TEST(AtomicSync, AWriteSyncsTheStagedFileBeforeTheRenameAndTheFolderAfterByDefault) {
    for (const auto& form : kWriteForms) {
        for (const AtomicOptions& options :
             {AtomicOptions{}, AtomicOptions::from(TmpName::Fixed)}) {
            SCOPED_TRACE(form.name);
            TempDir dir;
            const fs::path target = dir.path() / "doc.json";
            quarn_test::SyncLog log({target});
            ASSERT_TRUE(form.write(target, "{}", options));
            const auto entries = log.entries();
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0].path, tmp_sibling(target, false));
            EXPECT_TRUE(entries[0].existing.empty()); // synced before it takes the name
            EXPECT_EQ(entries[1].path, dir.path());
            EXPECT_EQ(entries[1].existing, std::set<fs::path>{target});
        }
    }
    for (const auto& form : kStepForms) {
        SCOPED_TRACE(form.name);
        TempDir dir;
        const fs::path target = dir.path() / "doc.json";
        quarn_test::SyncLog log({target});
        const AtomicWrite writer(target, TmpName::Unique);
        ASSERT_TRUE(form.stage(writer, "{}"));
        ASSERT_TRUE(form.commit(writer));
        EXPECT_TRUE(quarn_test::replaced_durably(log, target));
    }
}

// The check the stores' tests use: it holds for a synced replacement of an existing file, and
// not for one that skipped the sync.
TEST(AtomicSync, ReplacedDurablyTellsASyncedReplacementFromAnUnsyncedOne) {
    TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    write_file(target, "old");
    const AtomicOptions options = AtomicOptions::from(TmpName::Unique);
    {
        quarn_test::SyncLog log({target});
        ASSERT_TRUE(write_atomic_blocking(target, "{}", options));
        EXPECT_TRUE(quarn_test::replaced_durably(log, target));
    }
    {
        quarn_test::SyncLog log({target});
        ASSERT_TRUE(
            write_atomic_blocking(target, "[]", AtomicOptions::rebuildable_cache(TmpName::Unique)));
        EXPECT_FALSE(quarn_test::replaced_durably(log, target));
    }
    {
        // Synced, but the folder before the rename: not durable.
        quarn_test::SyncLog log({target});
        const AtomicWrite writer(target, options);
        ASSERT_TRUE(writer.stage_blocking(std::string_view("1")));
        ASSERT_TRUE(quarn_storage::atomic::sync_folder(dir.path()));
        ASSERT_EQ(::rename(writer.tmp().c_str(), target.c_str()), 0);
        EXPECT_FALSE(quarn_test::replaced_durably(log, target));
    }
}

TEST(SweepTemporaries, RemovesTheFixedAndUniqueTemporariesOfOneTargetOnly) {
    TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    write_file(target, "kept");
    write_file(tmp_sibling(target, false), "fixed");
    write_file(tmp_sibling(target, true), "unique");
    write_file(dir.path() / "doc.json.note.tmp", "not ours");
    write_file(dir.path() / "other.json.tmp", "another target's");
    write_file(dir.path() / "doc.json.tmp.bak", "not a temporary");
    fs::create_directory(tmp_sibling(target, true));
    quarn_storage::atomic::sweep_temporaries(target);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left.size(), 5u);
    EXPECT_TRUE(left.contains("doc.json"));
    EXPECT_FALSE(left.contains("doc.json.tmp"));
    EXPECT_TRUE(left.contains("doc.json.note.tmp"));
    EXPECT_TRUE(left.contains("other.json.tmp"));
    EXPECT_TRUE(left.contains("doc.json.tmp.bak"));
    EXPECT_EQ(read_file(target), "kept");
}

// The one way to skip the syncs: the options name the file a rebuildable cache.
TEST(AtomicSync, AWriteWithoutSyncSyncsNothing) {
    for (const auto& form : kWriteForms) {
        for (TmpName name : {TmpName::Fixed, TmpName::Unique}) {
            SCOPED_TRACE(form.name);
            TempDir dir;
            const fs::path target = dir.path() / "cache.json";
            quarn_test::SyncLog log({target});
            ASSERT_TRUE(form.write(target, "{}", AtomicOptions::rebuildable_cache(name)));
            EXPECT_EQ(read_file(target), "{}");
            EXPECT_TRUE(log.entries().empty());
        }
    }
}

TEST(AtomicSync, ATreeIsSyncedFromItsLeavesUpWithoutFollowingLinks) {
    TempDir dir;
    const fs::path root = dir.path() / "tree";
    write_file(root / "a" / "b" / "deep.bin", "x");
    write_file(root / "top.bin", "y");
    write_file(dir.path() / "outside.bin", "z");
    fs::create_symlink(dir.path() / "outside.bin", root / "link.bin");
    fs::create_directory_symlink(dir.path(), root / "a" / "up");
    quarn_test::SyncLog log;
    ASSERT_TRUE(sync_tree(root));
    std::vector<fs::path> synced;
    for (const auto& e : log.entries())
        synced.push_back(e.path);
    const std::set<fs::path> all(synced.begin(), synced.end());
    EXPECT_EQ(all, (std::set<fs::path>{root, root / "a", root / "a" / "b",
                                       root / "a" / "b" / "deep.bin", root / "top.bin"}));
    EXPECT_EQ(synced.size(), all.size());
    auto at = [&](const fs::path& p) { return std::find(synced.begin(), synced.end(), p); };
    EXPECT_LT(at(root / "a" / "b" / "deep.bin"), at(root / "a" / "b"));
    EXPECT_LT(at(root / "a" / "b"), at(root / "a"));
    EXPECT_EQ(synced.back(), root);
}

TEST(AtomicSync, SingleFilesAndFolders) {
    TempDir dir;
    write_file(dir.path() / "f.bin", "x");
    fs::create_symlink(dir.path() / "f.bin", dir.path() / "link.bin");
    quarn_test::SyncLog log;
    EXPECT_TRUE(sync_file(dir.path() / "f.bin"));
    EXPECT_TRUE(sync_folder(dir.path()));
    const auto link = sync_file(dir.path() / "link.bin");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels);
    const auto missing = sync_folder(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, dir.path() / "f.bin");
    EXPECT_EQ(entries[1].path, dir.path());
}

std::vector<std::string>& points_reached() {
    static std::vector<std::string> points;
    return points;
}

TEST(CrashPoints, AWriteReachesItsPointBetweenStagingAndRename) {
    TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    points_reached().clear();
    quarn_storage::crash_point::set_handler(
        [](std::string_view point) { points_reached().emplace_back(point); });
    ASSERT_TRUE(write_atomic_blocking(target, "{}", TmpName::Fixed));
    quarn_storage::crash_point::set_handler(nullptr);
    ASSERT_TRUE(write_atomic_blocking(target, "[]", TmpName::Fixed));
    EXPECT_EQ(points_reached(), std::vector<std::string>{"atomic.staged"});
}

} // namespace

} // namespace atomic_write_test
