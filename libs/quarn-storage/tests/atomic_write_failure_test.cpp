// Atomic file replacement that fails: a missing folder, a failed rename and a failed write, each
// keeping or removing its temporary as asked.
#include "atomic_write_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <optional>
#include <string>

namespace atomic_write_test {
namespace {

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

} // namespace
} // namespace atomic_write_test
