#include "probe_double.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace probes_test {

using namespace quarn_adopt_test;
using quarn_test::TempDir;
using quarn_test::write_file;

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AdoptProbes, FileIdFollowsLinks) {
    TempDir dir;
    write_file(dir.path() / "target", "12345");
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    DefaultProbes probes;
    auto id = probes.file_id(dir.path() / "link");
    ASSERT_TRUE(id);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "target").c_str(), &st), 0);
    EXPECT_EQ(id->volume, st.st_dev);
    EXPECT_EQ(id->index, st.st_ino);
    EXPECT_EQ(id->size, 5u);
    EXPECT_FALSE(probes.file_id(dir.path() / "missing"));
    // A folder is allowed: the budgets learn a volume that way.
    EXPECT_TRUE(probes.file_id(dir.path()));
}

TEST(AdoptProbes, DataDirOverrideFromTheEnvironment) {
    DefaultProbes probes;
    {
        ScopedEnv env("QUARN_DATA_DIR", nullptr);
        EXPECT_EQ(probes.data_dir_override(), std::nullopt);
    }
    {
        ScopedEnv env("QUARN_DATA_DIR", "/data/\xff");
        EXPECT_EQ(probes.data_dir_override(), std::nullopt);
    }
    {
        ScopedEnv env("QUARN_DATA_DIR", "");
        EXPECT_EQ(probes.data_dir_override(), std::optional<std::string>(""));
    }
    {
        ScopedEnv env("QUARN_TRACKS_DIR", "/music");
        EXPECT_EQ(probes.dir_override("QUARN_TRACKS_DIR"), std::optional<std::string>("/music"));
    }
}

TEST(AdoptProbes, LinkSharesTheFileAndFailsAcrossVolumes) {
    TempDir dir;
    write_file(dir.path() / "a", "x");
    DefaultProbes probes;
    ASSERT_TRUE(probes.link(dir.path() / "a", dir.path() / "b"));
    EXPECT_EQ(probes.file_id(dir.path() / "a")->index, probes.file_id(dir.path() / "b")->index);
    // /dev/shm is a tmpfs of its own on every Linux the tests run on.
    const fs::path shm = "/dev/shm";
    ASSERT_NE(probes.file_id(shm)->volume, probes.file_id(dir.path())->volume)
        << "the tests need /dev/shm on another file system than " << dir.path();
    const fs::path other = shm / ("quarn-adopt-link-" + std::to_string(::getpid()));
    auto linked = probes.link(dir.path() / "a", other);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), std::errc::cross_device_link);
    EXPECT_FALSE(fs::exists(other));
    // The default before_verify does nothing.
    probes.before_verify(dir.path());
    EXPECT_TRUE(fs::exists(dir.path() / "a"));
}

} // namespace probes_test
