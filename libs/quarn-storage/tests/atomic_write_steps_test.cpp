// The staged writer's own steps: stage, commit and discard, a dropped writer and staging again.
#include "atomic_write_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace atomic_write_test {
namespace {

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

} // namespace
} // namespace atomic_write_test
