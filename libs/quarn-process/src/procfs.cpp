#include "quarn_process/procfs.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace quarn_process::procfs {

std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::array<char, 16384> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        std::uint32_t pid = 0;
        const char* name = entry->d_name;
        const auto len = std::strlen(name);
        const auto [end, ec] = std::from_chars(name, name + len, pid);
        if (ec == std::errc() && end == name + len && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

std::optional<std::string> stat_after_name(std::uint32_t pid) {
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return stat->substr(close + 1);
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
    auto rest = stat_after_name(pid);
    if (!rest) return std::nullopt;
    std::istringstream fields(*rest);
    std::string state;
    std::uint32_t ppid = 0;
    if (!(fields >> state >> ppid)) return std::nullopt;
    return ppid;
}

std::optional<std::filesystem::path> process_image(std::uint32_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return target;
}

std::vector<std::vector<std::string>> tcp_rows(std::string_view table) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the column headings
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field)
            row.push_back(field);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool address_bytes(std::string_view hex, unsigned char* out, std::size_t words) {
    if (hex.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        const auto part = hex.substr(w * 8, 8);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), word, 16);
        if (ec != std::errc() || end != part.data() + part.size()) return false;
        std::memcpy(out + w * 4, &word, 4);
    }
    return true;
}

std::optional<std::vector<std::uint64_t>> socket_inodes(std::uint32_t pid) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::uint64_t> inodes;
    std::array<char, 64> target{};
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        const std::string_view link(target.data(), static_cast<std::size_t>(n));
        if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
        const std::string_view digits = link.substr(8, link.size() - 9);
        std::uint64_t inode = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec == std::errc() && end == digits.data() + digits.size()) inodes.push_back(inode);
    }
    ::closedir(dir);
    return inodes;
}

std::optional<std::uint32_t> holder_of_socket(std::uint64_t inode) {
    for (std::uint32_t pid : all_pids()) {
        auto held = socket_inodes(pid);
        if (!held) continue;
        for (auto h : *held)
            if (h == inode) return pid;
    }
    return std::nullopt;
}

} // namespace quarn_process::procfs
