// Throughput of the streaming file digest, next to the system's sha256sum and openssl dgst on the
// same file in the same run so the figures are comparable on any machine.
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/child.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 100'000'000; // 100 MB, not a whole number of blocks
fs::path g_file;

void write_test_file(const fs::path& path) {
    std::vector<char> chunk(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t left = kFileSize; left > 0;) {
        for (auto& c : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
        out.write(chunk.data(), n);
        left -= static_cast<std::uint64_t>(n);
    }
    if (!out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Runs `argv` with its output discarded; false if it could not run or failed.
bool run_quietly(std::vector<std::string> argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first 64 characters `argv` prints: the hex digest for both tools below (`openssl dgst
// -r` prints the coreutils layout). Empty when the tool failed or is not installed.
std::string program_digest(const std::vector<std::string>& argv) {
    const auto theirs = child::run(argv, {.merge_errors = false});
    if (theirs.status != 0 || theirs.output.size() < 64) {
        return {};
    }
    return theirs.output.substr(0, 64);
}

void BM_Sha256FileBlocking(benchmark::State& state) {
    for (auto _ : state) {
        auto result = quarn_storage::hash::sha256_file_blocking(g_file);
        if (!result || result->bytes != kFileSize) {
            state.SkipWithError("hashing failed");
            break;
        }
        benchmark::DoNotOptimize(result->digest.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256FileBlocking)->Unit(benchmark::kMillisecond)->UseRealTime();

// The references: the same file through the coreutils program and through OpenSSL's command
// (child processes, so real time).
void BM_Sha256sumProgram(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_quietly({"sha256sum", g_file.string()})) {
            state.SkipWithError("sha256sum did not run");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Sha256sumProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstProgram(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_quietly({"openssl", "dgst", "-sha256", "-r", g_file.string()})) {
            state.SkipWithError("openssl dgst did not run");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_OpensslDgstProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::string dir = (fs::temp_directory_path() / "quarn-bench-hash-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_file = fs::path(dir) / "100MB.bin";
    write_test_file(g_file);

    // Both sides must compute the same thing for the comparison to mean anything.
    const auto ours = quarn_storage::hash::sha256_file_blocking(g_file);
    const std::vector<std::vector<std::string>> tools = {
        {"sha256sum", g_file.string()}, {"openssl", "dgst", "-sha256", "-r", g_file.string()}};
    for (const auto& argv : tools) {
        const std::string theirs = program_digest(argv);
        if (!ours || (!theirs.empty() && ours->digest != theirs)) {
            std::fprintf(stderr, "digest mismatch: ours %s, %s %s\n",
                         ours ? ours->digest.c_str() : "(error)", argv[0].c_str(), theirs.c_str());
            fs::remove_all(dir);
            return 1;
        }
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
