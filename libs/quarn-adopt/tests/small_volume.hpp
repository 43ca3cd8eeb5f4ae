#pragma once
// A small tmpfs of the test's own, mounted in a mount namespace private to the test process so
// nothing outside sees it and nothing is left mounted when the process ends. The tests run as
// root in CI; where the namespace or the mount cannot be made the test fails, it never skips.
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quarn_adopt_test {

class SmallVolume {
public:
    explicit SmallVolume(std::size_t bytes) {
        static const bool isolated = [] {
            if (::unshare(CLONE_NEWNS) != 0) return false;
            return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        }();
        if (!isolated) {
            error_ = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Empty when the volume is there.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    quarn_test::TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace quarn_adopt_test
