#pragma once
// Permissions bind a test run as root only when it acts as another user: while an
// `Unprivileged` lives, the whole process (every thread: the C library changes the effective ids
// of all of them) acts as the unprivileged user, who is given the folder the test works in. Run as
// another user, it changes nothing.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quarn_test {

class Unprivileged {
public:
    static constexpr uid_t kUser = 65534; // "nobody" on Debian
    static constexpr gid_t kGroup = 65534;

    // Gives `folder` and everything in it to the user, then acts as the user.
    explicit Unprivileged(const std::filesystem::path& folder) {
        if (::geteuid() != 0) return;
        namespace fs = std::filesystem;
        std::error_code ec;
        give(folder);
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            give(it->path());
        if (!error_.empty()) return;
        if (::setegid(kGroup) != 0) {
            error_ = "setegid: " + std::system_category().message(errno);
            return;
        }
        if (::seteuid(kUser) != 0) {
            error_ = "seteuid: " + std::system_category().message(errno);
            (void)::setegid(0);
            return;
        }
        switched_ = true;
    }
    ~Unprivileged() { restore(); }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

    // Root again, before the guard ends (to check what the other user could not do, say).
    void restore() {
        if (!switched_) return;
        switched_ = false;
        (void)::seteuid(0);
        (void)::setegid(0);
    }

    // Empty when permissions bind this process now (or it never was root); else why not.
    const std::string& error() const { return error_; }

private:
    void give(const std::filesystem::path& path) {
        if (::lchown(path.c_str(), kUser, kGroup) != 0 && error_.empty())
            error_ = "lchown " + path.string() + ": " + std::system_category().message(errno);
    }

    bool switched_ = false;
    std::string error_;
};

} // namespace quarn_test
