#pragma once
// The storage tests' helpers: the shared temporary folders, file helpers and coroutine runner,
// and a scoped umask.
#include "quarn_test/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quarn_storage::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-storage-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + p.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &p, std::string_view contents) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + p.string());
    }
}

// Permission bits of a file, not following a final symlink.
inline unsigned file_mode(const std::filesystem::path &p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        throw std::system_error(errno, std::system_category(), "lstat " + p.string());
    }
    return st.st_mode & 07777;
}

// Sets the process umask for one scope. The test program runs its tests on one thread.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// Runs one asynchronous operation to its end on a private io_context on this thread.
template <class T> T run_awaitable(boost::asio::awaitable<T> operation) {
    boost::asio::io_context ctx;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e, T value) {
        error = e;
        result.emplace(std::move(value));
    });
    ctx.run();
    if (error) {
        std::rethrow_exception(error);
    }
    return std::move(*result);
}

// Deterministic filler bytes, different for each seed.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return s;
}

} // namespace quarn_storage::testing
