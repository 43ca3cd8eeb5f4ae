#include "quarn_trust/install_id.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace install_id_test {

namespace {

using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;
using quarn_trust::install_id::InstallIdError;
using quarn_trust::install_id::InstallIdStore;

bool is_uuid_v4(const std::string& s) {
    static const std::regex re(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(s, re);
}

TEST(InstallId, KeepsAnAcceptableIdentifierUnchanged) {
    TempDir dir;
    const auto file = dir / "install-id";
    write_file(file, "  abc-1.2_X\n");
    InstallIdStore store(file);
    EXPECT_EQ(store.install_id(), "abc-1.2_X");
    EXPECT_EQ(read_file(file), "  abc-1.2_X\n");
    // Cached: a later change of the file is not seen by this store.
    write_file(file, "other\n");
    EXPECT_EQ(store.install_id(), "abc-1.2_X");
    // The renderer's trim set includes the no-break space and the byte-order mark.
    write_file(file, "\xC2\xA0\xEF\xBB\xBFid-9\t\r\n");
    EXPECT_EQ(InstallIdStore(file).install_id(), "id-9");
}

TEST(InstallId, ReplacesMissingOrUnacceptableContentWithANewUuid) {
    // The last is larger than any identifier file: it goes aside unread.
    const std::string unacceptable[] = {
        std::string(65, 'a'), "", "two words", "a/b", "caf\xC3\xA9", std::string(64 * 1024, 'a')};
    for (const auto& content : unacceptable) {
        TempDir dir;
        const auto file = dir / "install-id";
        write_file(file, content + "\n");
        InstallIdStore store(file);
        auto id = store.install_id();
        ASSERT_OK(id);
        EXPECT_TRUE(is_uuid_v4(*id)) << *id;
        EXPECT_EQ(read_file(file), *id + "\n");
        // What was there is kept aside under its unique name, never lost.
        const auto names = quarn_test::entries(dir.path());
        ASSERT_EQ(names.size(), 2u) << content.substr(0, 80);
        EXPECT_TRUE(names[1].starts_with("install-id.") && names[1].ends_with(".corrupt"))
            << names[1];
        EXPECT_EQ(read_file(dir / names[1]), content + "\n");
    }
    TempDir dir;
    InstallIdStore store(dir / "install-id");
    auto id = store.install_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(read_file(dir / "install-id"), *id + "\n");
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"install-id"})
        << "the write leaves no temporary behind";
    EXPECT_EQ(InstallIdStore(dir / "install-id").install_id(), *id);
    EXPECT_TRUE(quarn_trust::install_id::is_acceptable_id(std::string(64, 'z')));
}

TEST(InstallId, WriteFailureIsReportedAndRetried) {
    TempDir dir;
    const auto file = dir / "missing-folder" / "install-id";
    InstallIdStore store(file);
    auto first = store.install_id();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().step, InstallIdError::Step::Write);
    EXPECT_EQ(first.error().display(), "could not write the install id to " + file.string() + ": " +
                                           first.error().error.message());
    // Nothing was cached: once the folder exists, the next call succeeds.
    std::filesystem::create_directories(file.parent_path());
    auto second = store.install_id();
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_uuid_v4(*second));
}

TEST(InstallId, UnreadableFileIsAnErrorNotANewIdentity) {
    TempDir dir;
    const auto file = dir / "install-id";
    std::filesystem::create_directories(file); // reading it fails (EISDIR)
    InstallIdStore store(file);
    auto id = store.install_id();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().step, InstallIdError::Step::Read);
    EXPECT_EQ(id.error().display(), "could not read the install id from " + file.string() + ": " +
                                        std::make_error_code(std::errc::is_a_directory).message());
    EXPECT_TRUE(std::filesystem::is_directory(file)) << "nothing was written over it";
}

TEST(InstallId, ConcurrentFirstCallsMakeOneIdentifier) {
    TempDir dir;
    InstallIdStore store(dir / "install-id");
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = store.install_id().value_or("error"); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(read_file(dir / "install-id"), seen[0] + "\n");
}

} // namespace

} // namespace install_id_test
