#include "test_app.hpp"
#include "vexlo_shell/instance_lock.hpp"

#include "quarn_json/utf8.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace instance_lock_test {

using namespace vexlo_shell;
using vexlo_test::kApp;
using vexlo_test::TempDir;
using Kind = singleton::Verdict::Kind;

namespace {

std::string target_of(const std::filesystem::path& p) {
    return std::filesystem::read_symlink(p).string();
}

} // namespace

TEST(SingletonClassify, Table) {
    auto alive = [](std::uint32_t pid) { return pid == 1 || pid == 77; };
    struct Case {
        std::string target;
        Kind kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"myhost-1", Kind::Held, "pid 1"},
        {"myhost-4242", Kind::Stale, "pid 4242 is not running"},
        {"otherhost-1", Kind::Held, "host otherhost pid 1"},
        {"my-host-name-77", Kind::Held, "host my-host-name pid 77"},
        {"myhost-+77", Kind::Held, "pid 77"},
        {"nodash", Kind::Stale, "unreadable lock target \"nodash\""},
        {"myhost-12a", Kind::Stale, "unreadable lock target \"myhost-12a\""},
        {"myhost-99999999999", Kind::Stale, "unreadable lock target \"myhost-99999999999\""},
        {"myhost-", Kind::Stale, "unreadable lock target \"myhost-\""},
        {"myhost-+", Kind::Stale, "unreadable lock target \"myhost-+\""},
        {"a\"b-x", Kind::Stale, "unreadable lock target \"a\\\"b-x\""},
        {"a\nb\x7f-x", Kind::Stale, "unreadable lock target \"a\\nb\\u{7f}-x\""},
        // A control character of two bytes (U+0085) is escaped as the one-byte ones are.
        {"a\xC2\x85-x", Kind::Stale, "unreadable lock target \"a\\u{85}-x\""},
    };
    for (const auto& c : cases) {
        auto v = singleton::classify_symlink(c.target, std::string("myhost"), alive);
        EXPECT_EQ(v.kind, c.kind) << c.target;
        EXPECT_EQ(v.reason, c.reason) << c.target;
    }
    // The same host name under another process number: judged by the host part of the target.
    auto v = singleton::classify_symlink("my-host-name-77", std::string("my-host-name"), alive);
    EXPECT_EQ(v, (singleton::Verdict{Kind::Held, "pid 77"}));
}

TEST(SingletonAlive, SameProgramOnly) {
    auto exe_of = [](std::uint32_t pid) -> std::optional<std::string> {
        switch (pid) {
        case 10:
            return "/usr/bin/quarn-desktop";
        case 11:
            return "/usr/bin/quarn-desktop (deleted)";
        case 12:
            return "/usr/bin/bash";
        case 13:
            return std::string(); // exists, program unreadable
        default:
            return std::nullopt;
        }
    };
    const std::string own = "/usr/bin/quarn-desktop";
    EXPECT_TRUE(singleton::pid_alive_with(10, own, exe_of));
    EXPECT_TRUE(singleton::pid_alive_with(11, own, exe_of));
    EXPECT_FALSE(singleton::pid_alive_with(12, own, exe_of)) << "a reused process number";
    EXPECT_TRUE(singleton::pid_alive_with(13, own, exe_of));
    EXPECT_FALSE(singleton::pid_alive_with(14, own, exe_of));
    // This process runs its own program; a shell started from here does not.
    EXPECT_TRUE(singleton::pid_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(singleton::pid_alive(1u << 30));
}

TEST(InstanceLock, TakesFreeLockAndReleasesOnlyItsOwn) {
    TempDir dir;
    auto never = [](std::uint32_t) { return false; };
    auto guard = instance_lock::acquire_symlink(kApp, dir.path(), "myhost", 4242, never);
    ASSERT_TRUE(guard) << guard.error();
    const auto lock = dir.path() / "wevo-instance.lock";
    EXPECT_TRUE(std::filesystem::is_symlink(lock));
    EXPECT_EQ(target_of(lock), "myhost-4242");

    // Another launch replaced the link: release leaves it alone.
    std::filesystem::remove(lock);
    std::filesystem::create_symlink("myhost-5555", lock);
    guard->release_as("myhost-4242");
    EXPECT_EQ(target_of(lock), "myhost-5555");
    guard->release_as("myhost-5555");
    EXPECT_FALSE(std::filesystem::is_symlink(lock));
    // Releasing a missing link does nothing.
    guard->release_as("myhost-5555");
}

TEST(InstanceLock, HeldAndStaleOwners) {
    TempDir dir;
    const auto lock = dir.path() / "wevo-instance.lock";
    auto alive = [](std::uint32_t pid) { return pid == 1; };
    struct Case {
        std::string existing;
        std::optional<std::string> error; // nullopt: taken over
    };
    const std::vector<Case> cases = {
        {"myhost-1", "pid 1"},
        {"otherhost-1", "host otherhost pid 1"},
        {"myhost-999", std::nullopt},
        {"myhost-4242", std::nullopt}, // our own number from a crashed earlier process
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(lock);
        std::filesystem::create_symlink(c.existing, lock);
        testing::internal::CaptureStderr();
        auto guard = instance_lock::acquire_symlink(kApp, dir.path(), "myhost", 4242, alive);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.error) {
            ASSERT_FALSE(guard) << c.existing;
            EXPECT_EQ(guard.error(), *c.error);
            EXPECT_EQ(target_of(lock), c.existing) << "a held lock is untouched";
            EXPECT_EQ(err, "");
        } else {
            ASSERT_TRUE(guard) << c.existing << ": " << guard.error();
            EXPECT_EQ(target_of(lock), "myhost-4242");
            EXPECT_TRUE(err.starts_with("quarn: stale wevo-instance.lock: ")) << err;
            EXPECT_TRUE(err.ends_with("; taking it\n")) << err;
        }
    }
    std::filesystem::remove(lock);
    std::filesystem::create_symlink("myhost-999", lock);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(instance_lock::acquire_symlink(kApp, dir.path(), "myhost", 4242, alive));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarn: stale wevo-instance.lock: pid 999 is not running; taking it\n");
}

// The refusal names the owner's host as text, so the link's bytes come back as valid UTF-8. The
// shell's earlier decoder let overlong forms and encoded surrogates through unchanged; the
// shared strict one replaces each ill-formed sequence with U+FFFD.
TEST(InstanceLock, OwnerTextIsValidUtf8) {
    TempDir dir;
    const auto lock = dir.path() / "wevo-instance.lock";
    auto alive = [](std::uint32_t pid) { return pid == 1; };
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    const std::pair<std::string, std::string> cases[] = {
        {"other\xC0\xAFhost-1", "host other" + r + r + "host pid 1"},         // overlong "/"
        {"other\xED\xA0\x80host-1", "host other" + r + r + r + "host pid 1"}, // surrogate
        {"caf\xC3\xA9-1", "host caf\xC3\xA9 pid 1"},                          // well-formed: kept
    };
    for (const auto& [target, message] : cases) {
        std::filesystem::remove(lock);
        std::filesystem::create_symlink(target, lock);
        auto guard = instance_lock::acquire_symlink(kApp, dir.path(), "myhost", 4242, alive);
        ASSERT_FALSE(guard) << target;
        EXPECT_EQ(guard.error(), message);
        EXPECT_TRUE(quarn_json::utf8::is_valid(guard.error())) << target;
        EXPECT_EQ(target_of(lock), target) << "a held lock is untouched";
    }
}

TEST(InstanceLock, RegularFileAndFolderInTheWay) {
    TempDir dir;
    const auto lock = dir.path() / "wevo-instance.lock";
    std::ofstream(lock) << "old";
    testing::internal::CaptureStderr();
    auto guard =
        instance_lock::acquire_symlink(kApp, dir.path(), "h", 7, [](auto) { return false; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(err.starts_with("quarn: stale wevo-instance.lock: wevo-instance.lock is not a "
                                "symlink (Invalid argument (os error 22)); taking it"))
        << err;
    EXPECT_EQ(target_of(lock), "h-7");

    // A folder that cannot be removed: two attempts, then the refusal.
    std::filesystem::remove(lock);
    std::filesystem::create_directories(lock / "inside");
    testing::internal::CaptureStderr();
    auto refused =
        instance_lock::acquire_symlink(kApp, dir.path(), "h", 7, [](auto) { return false; });
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "wevo-instance.lock was taken by another launch");
}

TEST(InstanceLock, MissingProfileIsASystemError) {
    TempDir dir;
    auto r = instance_lock::acquire_symlink(kApp, dir.path() / "absent", "h", 7,
                                            [](auto) { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "wevo-instance.lock: No such file or directory (os error 2)");
}

} // namespace instance_lock_test
