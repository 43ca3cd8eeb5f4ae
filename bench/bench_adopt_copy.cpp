// The backup's hashed copy of a 1 GiB file (one pass that copies, digests and syncs the part file
// before its rename) beside cp followed by sha256sum of the same file, with and without a sync of
// the copy, in interleaved rounds on the same disk.
#include "quarn_adopt/copy.hpp"
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_storage/hash.hpp"
#include "rounds.hpp"

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1ull << 30;

class Probes : public quarn_adopt::probes::Probes {
public:
    quarn_adopt::probes::LockState electron_lock(const fs::path&) override {
        return quarn_adopt::probes::Free{};
    }
    quarn_adopt::probes::LockState wevo_lock(const fs::path&) override {
        return quarn_adopt::probes::Free{};
    }
    std::expected<std::uint64_t, std::error_code> free_bytes(const fs::path& folder) override {
        struct statvfs st {};
        if (::statvfs(folder.c_str(), &st) != 0)
            return std::unexpected(std::error_code(errno, std::system_category()));
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }
    std::expected<void, std::error_code> before_file(std::size_t, const fs::path&) override {
        return {};
    }
};

bool write_test_file(const fs::path& path) {
    std::vector<char> chunk(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t left = kFileSize; left > 0; left -= chunk.size()) {
        for (auto& c : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return static_cast<bool>(out.flush());
}

} // namespace

int main() {
    quarn_desktop_lib::allocator::configure(); // as the program does
    std::string dir = (fs::temp_directory_path() / "quarn-bench-adopt-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root(dir);
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
    if (!write_test_file(root / "src" / "audio.wav")) {
        std::fprintf(stderr, "cannot write the test file\n");
        fs::remove_all(root);
        return 1;
    }
    Probes probes;
    const std::string source = (root / "src" / "audio.wav").string();
    const std::string dest = (root / "dst" / "audio.wav").string();
    const std::string expected = quarn_storage::hash::sha256_file_blocking(source)->digest;
    std::vector<rounds::Contender> contenders{
        {"copy_hashed",
         [&](std::optional<double>&) {
             auto copied = quarn_adopt::copy::copy_hashed({root / "src", "audio.wav"},
                                                          {root / "dst", "audio.wav"}, 0, probes);
             return copied && copied->bytes == kFileSize && copied->sha256 == expected;
         }},
        {"cp+sha256sum",
         [&](std::optional<double>&) {
             return rounds::run_quiet({"cp", source, dest}) &&
                    rounds::run_quiet({"sha256sum", dest});
         }},
        {"cp+sync+sha256",
         [&](std::optional<double>&) {
             return rounds::run_quiet({"cp", source, dest}) && rounds::run_quiet({"sync", dest}) &&
                    rounds::run_quiet({"sha256sum", dest});
         }},
    };
    const auto medians = rounds::compare("hashed copy of 1 GiB", std::move(contenders));
    fs::remove_all(root);
    return medians ? 0 : 1;
}
