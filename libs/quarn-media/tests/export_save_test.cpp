// Saving an export beside the user's chosen path: keep writes only to a free name, replace swaps
// the chosen file and never writes through a link, and failures leave nothing behind.
#include "export_tags_support.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace export_test {
namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    return quarn_test::entries(dir);
}

TEST(SaveFile, KeepWritesOnlyToAFreeNameWithMode0644) {
    quarn_test::TempDir dir;
    const auto bytes = to_bytes("RIFF....");
    ASSERT_TRUE(save_file(dir / "a.wav", bytes, Existing::Keep));
    EXPECT_EQ(export_support::read_text(dir / "a.wav"), "RIFF....");
    EXPECT_EQ(quarn_test::file_mode(dir / "a.wav"), 0644u);

    quarn_test::write_file(dir / "b.wav", "theirs");
    const auto refused = save_file(dir / "b.wav", bytes, Existing::Keep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "dest_exists");
    EXPECT_EQ(refused.error().message, (dir / "b.wav").string() + " already exists");
    EXPECT_EQ(export_support::read_text(dir / "b.wav"), "theirs");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.wav", "b.wav"}));
}

TEST(SaveFile, ReplaceSwapsTheChosenFileAndNeverWritesThroughALink) {
    quarn_test::TempDir dir;
    quarn_test::write_file(dir / "chosen.wav", "old");
    ::chmod((dir / "chosen.wav").c_str(), 0666);
    ASSERT_TRUE(save_file(dir / "chosen.wav", to_bytes("new"), Existing::Replace));
    EXPECT_EQ(export_support::read_text(dir / "chosen.wav"), "new");
    EXPECT_EQ(quarn_test::file_mode(dir / "chosen.wav"), 0644u);

    quarn_test::write_file(dir / "elsewhere.wav", "keep me");
    fs::create_symlink(dir / "elsewhere.wav", dir / "link.wav");
    ASSERT_TRUE(save_file(dir / "link.wav", to_bytes("export"), Existing::Replace));
    EXPECT_FALSE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(export_support::read_text(dir / "link.wav"), "export");
    EXPECT_EQ(export_support::read_text(dir / "elsewhere.wav"), "keep me");
}

TEST(SaveFile, FailuresLeaveNothingBehind) {
    quarn_test::TempDir dir;
    fs::create_directory(dir / "folder.wav");
    const auto onto_folder = save_file(dir / "folder.wav", to_bytes("x"), Existing::Replace);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().code, "write_failed");
    EXPECT_TRUE(fs::is_directory(dir / "folder.wav"));

    const auto no_parent = save_file(dir / "missing" / "a.wav", to_bytes("x"), Existing::Keep);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().code, "write_failed");

    // A write that fails half-way (the file-size limit) removes its temporary.
    std::vector<std::byte> big(256 * 1024, std::byte{7});
    {
        export_support::FileSizeLimit limit(64 * 1024);
        const auto cut = save_file(dir / "big.wav", big, Existing::Keep);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().code, "write_failed");
        EXPECT_EQ(cut.error().message, std::make_error_code(std::errc::file_too_large).message());
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.wav"}));
}

} // namespace
} // namespace export_test
