#pragma once
// Real ZIP archives written with libzip for the extraction tests.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plugin_test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<unsigned> mode; // Unix mode incl. file type bits; none: no Unix attributes
};

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (z == nullptr) throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.name.ends_with('/')) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
        if (e.mode) {
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(*e.mode) << 16);
        } else {
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS,
                                             0);
        }
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// Lowers the soft limit on open descriptors for its scope, to the usual desktop 1024.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft = 1024) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// A chain of `depth` folders named "d" beneath `root` (which must exist), with a file in every
// hundredth and one at the bottom. Made one level at a time: its full paths are longer than the
// system takes.
inline void make_deep_tree(const std::filesystem::path& root, int depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("make_deep_tree: open root");
    const auto put_file = [](int folder, const char* name) {
        const int f = ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f < 0) throw std::runtime_error("make_deep_tree: file");
        ::close(f);
    };
    for (int level = 0; level < depth; ++level) {
        if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("make_deep_tree: mkdirat");
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (level % 100 == 0) put_file(fd, "f");
        ::close(fd);
        if (next < 0) throw std::runtime_error("make_deep_tree: openat");
        fd = next;
    }
    put_file(fd, "leaf");
    ::close(fd);
}

// "d/d/.../d/<leaf>" with `depth` folders.
inline std::string deep_name(int depth, const std::string& leaf) {
    std::string name;
    for (int i = 0; i < depth; ++i)
        name += "d/";
    return name + leaf;
}

// The archive's bytes, changed in place by the helpers below.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// States `size` as the uncompressed size of entry `name` in its local header and in the
// central directory, as a forged archive would; the data stays as it is.
inline void declare_size(const std::filesystem::path& path, const std::string& name,
                         std::uint32_t size) {
    std::string b = read_bytes(path);
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(b[at]) |
                                        (static_cast<unsigned char>(b[at + 1]) << 8));
    };
    const auto put32 = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    int patched = 0;
    for (std::size_t at = 0; at + 46 <= b.size(); ++at) {
        if (b.compare(at, 4, "PK\x03\x04") == 0 && b.compare(at + 30, name.size(), name) == 0 &&
            u16(at + 26) == name.size()) {
            put32(at + 22);
            ++patched;
        } else if (b.compare(at, 4, "PK\x01\x02") == 0 &&
                   b.compare(at + 46, name.size(), name) == 0 && u16(at + 28) == name.size()) {
            put32(at + 24);
            ++patched;
        }
    }
    if (patched != 2) throw std::runtime_error("declare_size: entry not found: " + name);
    write_bytes(path, b);
}

// Replaces every byte `from` inside the stored name `name` (local header and central directory)
// with `to`, for names no archive tool would write, such as one holding a NUL.
inline void rewrite_name(const std::filesystem::path& path, const std::string& name, char from,
                         char to) {
    std::string b = read_bytes(path);
    std::string changed = name;
    std::replace(changed.begin(), changed.end(), from, to);
    int found = 0;
    for (auto at = b.find(name); at != std::string::npos; at = b.find(name, at + 1)) {
        b.replace(at, name.size(), changed);
        ++found;
    }
    if (found != 2) throw std::runtime_error("rewrite_name: name not found twice: " + name);
    write_bytes(path, b);
}

} // namespace plugin_test
