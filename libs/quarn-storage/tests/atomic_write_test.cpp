// Atomic file replacement: the temporary's names and the options, a successful replacement and
// the permission bits it leaves.
#include "atomic_write_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace atomic_write_test {
namespace {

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

} // namespace
} // namespace atomic_write_test
