#pragma once
// Real temporary folders and the small file helpers tests use on them.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    // Under `base` instead.
    explicit TempDir(const std::filesystem::path& base) {
        std::string pattern = (base / "quarn-test-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        path_ = pattern;
    }
    // A folder in memory (/dev/shm) where the system has one, else its temporary folder: for
    // tests that sync thousands of small files and check a model of the device, not the device.
    static std::filesystem::path fast_base() {
        const std::filesystem::path shm = "/dev/shm";
        if (::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
        return std::filesystem::temp_directory_path();
    }
    ~TempDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // Folders a test made unwritable or unreadable are opened up again first, or their
        // contents would stay behind.
        ::chmod(path_.c_str(), 0755);
        for (auto it = fs::recursive_directory_iterator(path_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    // In blocks: the tests are built without optimisation, where a character at a time through
    // a stream iterator took a tenth of a second for a take of some seconds.
    std::string out;
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        out.append(block, static_cast<std::size_t>(in.gcount()));
    return out;
}

// Writes the file, creating its parent folders.
inline void write_file(const std::filesystem::path& p, std::string_view contents) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Permission bits, not following a final symlink.
inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        throw std::system_error(errno, std::system_category(), "lstat " + p.string());
    return st.st_mode & 07777;
}

// A socket's name left at `p` (parent folders created), no one listening on it any more: what an
// open of the path meets is neither a file nor a pipe.
inline void socket_file(const std::filesystem::path& p) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (p.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + p.string());
    std::memcpy(address.sun_path, p.c_str(), p.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (bound != 0) throw std::system_error(error, std::system_category(), "bind " + p.string());
}

// Names of a folder's entries, sorted; empty when it does not exist.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace quarn_test
