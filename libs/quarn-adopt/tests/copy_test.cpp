#include "quarn_adopt/copy.hpp"
#include "quarn_adopt/fsx.hpp"
#include "quarn_adopt/steps.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/sync_log.hpp"
#include "small_volume.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace copy_test {

using namespace quarn_adopt;
using namespace quarn_adopt_test;
using copy::kGiB;
using quarn_test::read_file;
using quarn_test::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(AdoptBudgets, MarginBeforeTheBackup) {
    EXPECT_EQ(copy::needed_before(0), 1'140'850'688u);
    EXPECT_EQ(copy::needed_before(20 * kGiB), 21 * kGiB + 64 * kMiB);
    EXPECT_EQ(copy::needed_before(100 * kGiB), 105 * kGiB + 64 * kMiB);
    EXPECT_EQ(copy::needed_before(40 * kGiB + 19), 40 * kGiB + 19 + 2 * kGiB + 64 * kMiB);
}

inventory::Inventory two_roots(const fs::path& dir) {
    inventory::Inventory inv;
    inv.profile = dir / "a" / "Quarn";
    inv.heavy = dir / "b" / "Data";
    inv.entries = {{"install-id", 100, inventory::Family::Whole, Root::P},
                   {"tracks/x/audio.wav", 5 * kGiB, inventory::Family::Heavy, Root::H},
                   {"tracks/x/generation.json", 50, inventory::Family::Whole, Root::H}};
    return inv;
}

manifest::Manifest planned(const inventory::Inventory& inv) {
    manifest::Manifest m;
    m.roots.p = inv.profile.string();
    m.roots.h = inv.heavy.string();
    m.roots.backup = (inv.profile.parent_path() / "shell-adopt-20260115T093005").string();
    m.roots.heavy_backup = (inv.heavy.parent_path() / "quarn-adopt-20260115T093005").string();
    return m;
}

TEST(AdoptBudgets, OneBudgetPerVolume) {
    TempDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    const auto inv = two_roots(dir.path());
    const auto m = planned(inv);
    AdoptOptions options{"2.0.0", kGiB, {}};
    ProbeDouble probes;
    probes.free_space = 2 * kGiB;
    // Both parents on one volume: one budget, its margin computed once on the sum.
    auto one = steps::budgets(inv, m, options, probes);
    ASSERT_TRUE(one) << one.error().display();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (copy::Budget{dir.path() / "a", {Root::P, Root::H}, 150, 0, kGiB}));
    EXPECT_EQ(probes.free_asked,
              (std::vector<std::pair<fs::path, std::uint64_t>>{{dir.path() / "a", 2 * kGiB}}));
    // Free space exactly what is needed passes; one byte less fails before anything is made.
    probes.free_space = copy::needed_before(150);
    EXPECT_TRUE(steps::budgets(inv, m, options, probes));
    probes.free_space = copy::needed_before(150) - 1;
    auto short_of = steps::budgets(inv, m, options, probes);
    ASSERT_FALSE(short_of);
    EXPECT_EQ(short_of.error().display(),
              "Not enough free space for the backup in " + (dir.path() / "a").string() + ": " +
                  std::to_string(copy::needed_before(150)) + " bytes needed, " +
                  std::to_string(copy::needed_before(150) - 1) + " bytes free.");
    EXPECT_TRUE(quarn_test::entries(dir.path() / "a").empty());
    // A volume that cannot be identified shares only with an identical folder.
    probes.free_space = 4 * kGiB;
    probes.identity = [&](const fs::path& p) -> std::expected<probes::FileId, std::error_code> {
        if (p == dir.path() / "b")
            return std::unexpected(std::make_error_code(std::errc::io_error));
        return probes.Probes::file_id(p);
    };
    auto two = steps::budgets(inv, m, options, probes);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].remaining, 100u);
    EXPECT_EQ((*two)[1], (copy::Budget{dir.path() / "b", {Root::H}, 50, 0, kGiB}));
    // Free space that cannot be asked.
    probes.identity = nullptr;
    probes.free_space.reset();
    probes.free_space_of.clear();
    auto unknown = steps::budgets(two_roots(dir.path() / "gone"),
                                  planned(two_roots(dir.path() / "gone")), options, probes);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().display().starts_with("free space of " +
                                                      (dir.path() / "gone" / "a").string() + ": "));
}

TEST(AdoptBudgets, SpendingChecksAgainAfterEachRecheckAmount) {
    ProbeDouble probes;
    probes.free_space = 10 * kGiB;
    std::vector<copy::Budget> budgets{{"/v", {Root::P, Root::H}, 3 * kGiB, 0, kGiB}};
    ASSERT_TRUE(copy::spend(budgets, Root::H, kGiB - 1, probes));
    EXPECT_TRUE(probes.free_asked.empty());
    ASSERT_TRUE(copy::spend(budgets, Root::P, 2, probes));
    EXPECT_EQ(probes.free_asked,
              (std::vector<std::pair<fs::path, std::uint64_t>>{{"/v", 10 * kGiB}}));
    EXPECT_EQ(budgets[0].since_check, 0u);
    EXPECT_EQ(budgets[0].remaining, 2 * kGiB - 1);
    // Remaining never goes below zero; a short volume stops with remaining + 64 MiB needed.
    probes.free_space = 64 * kMiB - 1;
    auto refused = copy::spend(budgets, Root::P, 5 * kGiB, probes);
    ASSERT_FALSE(refused);
    const auto* no_space = refused.error().get_if<AdoptError::NoSpace>();
    ASSERT_NE(no_space, nullptr);
    EXPECT_EQ(no_space->needed, 64 * kMiB);
    EXPECT_EQ(budgets[0].remaining, 0u);
}

TEST(AdoptCopy, CopiesWithTheDigestThroughASyncedPartFile) {
    TempDir dir;
    const std::string bytes = bytes_of_size(3 * kMiB + 17, 'q');
    quarn_test::write_file(dir.path() / "src" / "logs" / "main.log", bytes);
    fs::create_directories(dir.path() / "dst" / "logs");
    // A stale part file of an earlier run, planted as a link: never written through.
    quarn_test::write_file(dir.path() / "sentinel", "keep");
    fs::create_symlink(dir.path() / "sentinel", dir.path() / "dst" / "logs" / "main.log.part");
    quarn_test::write_file(dir.path() / "dst" / "logs" / "main.log", "older backup");
    ProbeDouble probes;
    quarn_test::SyncLog log;
    auto copied = copy::copy_hashed({dir.path() / "src", "logs/main.log"},
                                    {dir.path() / "dst", "logs/main.log"}, 0, probes);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(copied->bytes, bytes.size());
    EXPECT_EQ(copied->sha256, quarn_storage::hash::sha256_hex(bytes));
    const fs::path dest = dir.path() / "dst" / "logs" / "main.log";
    EXPECT_EQ(read_file(dest), bytes);
    EXPECT_EQ(read_file(dir.path() / "sentinel"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(fsx::part_path(dest))));
    EXPECT_TRUE(probes.sleeps.empty());
    // The part file was synced before it took the name, the folder after.
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto part_synced =
        log.first([&](const fs::path& p) { return p == fsx::part_path(dest); });
    ASSERT_TRUE(part_synced);
    EXPECT_EQ(log.at(*part_synced).inode, st.st_ino);
    const auto folder_synced = log.last_of(dest.parent_path());
    ASSERT_TRUE(folder_synced);
    EXPECT_GT(*folder_synced, *part_synced);
    EXPECT_EQ(log.at(*folder_synced).listing.at("main.log"), st.st_ino);
    // From an offset: the end of the file; past its end: nothing, the digest of no bytes.
    auto tail = copy::copy_hashed({dir.path() / "src", "logs/main.log"},
                                  {dir.path() / "dst", "logs/main.log"}, 3 * kMiB, probes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->bytes, 17u);
    EXPECT_EQ(read_file(dest), bytes.substr(3 * kMiB));
    auto past = copy::copy_hashed({dir.path() / "src", "logs/main.log"},
                                  {dir.path() / "dst", "logs/main.log"}, 4 * kMiB, probes);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->bytes, 0u);
    EXPECT_EQ(past->sha256, quarn_storage::hash::sha256_hex(std::string_view{}));
}

TEST(AdoptCopy, RetriesAndGivesUpAsUnreadable) {
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    fs::create_directories(dir.path() / "dst");
    ProbeDouble probes;
    // Missing for two attempts, there for the third.
    probes.on_sleep = [&](std::size_t n) {
        if (n == 2) quarn_test::write_file(dir.path() / "src" / "install-id", "id");
    };
    auto third = copy::copy_hashed({dir.path() / "src", "install-id"},
                                   {dir.path() / "dst", "install-id"}, 0, probes);
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->bytes, 2u);
    EXPECT_EQ(probes.sleeps, (std::vector<std::chrono::milliseconds>(2, copy::kPause)));
    // Never there: ten attempts, nine pauses, the last error's text.
    probes.sleeps.clear();
    probes.on_sleep = nullptr;
    auto never = copy::copy_hashed({dir.path() / "src", "missing"}, {dir.path() / "dst", "missing"},
                                   0, probes);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().display(),
              (dir.path() / "src" / "missing").string() + " could not be read (" +
                  std::make_error_code(std::errc::no_such_file_or_directory).message() +
                  "); it may be open in another program.");
    EXPECT_EQ(probes.sleeps.size(), 9u);
    // A pipe where a file was: refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir.path() / "src" / "pipe").c_str(), 0600), 0);
    EXPECT_TRUE(
        copy::copy_hashed({dir.path() / "src", "pipe"}, {dir.path() / "dst", "pipe"}, 0, probes)
            .error()
            .is<AdoptError::Unreadable>());
}

TEST(AdoptCopy, LinksPlantedInTheSourceAreNotFollowed) {
    TempDir dir;
    quarn_test::write_file(dir.path() / "outside" / "secret", "secret");
    fs::create_directories(dir.path() / "src" / "tracks");
    fs::create_directories(dir.path() / "dst" / "tracks" / "x");
    fs::create_symlink(dir.path() / "outside" / "secret", dir.path() / "src" / "install-id");
    fs::create_symlink(dir.path() / "outside", dir.path() / "src" / "tracks" / "x");
    ProbeDouble probes;
    for (const std::string rel : {"install-id", "tracks/x/secret"}) {
        SCOPED_TRACE(rel);
        fs::create_directories((dir.path() / "dst" / rel).parent_path());
        auto copied =
            copy::copy_hashed({dir.path() / "src", rel}, {dir.path() / "dst", rel}, 0, probes);
        ASSERT_FALSE(copied);
        EXPECT_TRUE(copied.error().is<AdoptError::SymbolicLink>()) << copied.error().display();
        EXPECT_FALSE(fs::exists(dir.path() / "dst" / rel));
    }
}

TEST(AdoptCopy, AFullVolumeIsRetriedAndReportedWithTheWriteError) {
    SmallVolume volume(256 * 1024);
    ASSERT_EQ(volume.error(), "");
    TempDir dir;
    quarn_test::write_file(dir.path() / "big.bin", bytes_of_size(1024 * 1024));
    ProbeDouble probes;
    auto copied = copy::copy_hashed({dir.path(), "big.bin"}, {volume.path(), "big.bin"}, 0, probes);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(),
              (dir.path() / "big.bin").string() + " could not be read (" +
                  std::error_code(ENOSPC, std::system_category()).message() +
                  "); it may be open in another program.");
    EXPECT_EQ(probes.sleeps.size(), 9u);
    EXPECT_TRUE(quarn_test::entries(volume.path()).empty());
}

} // namespace copy_test
