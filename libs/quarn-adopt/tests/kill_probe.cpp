// Runs the adoption of a profile in a process of its own and kills itself with SIGKILL when the
// run reaches a named point, so the tests can check what a fresh start makes of what is left.
//
//   quarn_adopt_kill_probe <profile> <point>[#n] adopt
//   quarn_adopt_kill_probe <profile> - settle
//
// "settle" is the next start: it detects the profile's state, removes interrupted backups and
// accepts a sealed backup left without its marker, then prints the state it found first and the
// state it left. "#n" picks the n-th time the point is reached. Exit status 0 when the operation
// ended without reaching the point, 1 when it failed, 2 on a usage error.
#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/verify.hpp"
#include "quarn_storage/crash_point.hpp"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quarn_adopt;

std::string g_point;
int g_wanted = 1;
std::atomic<int> g_seen{0};

void kill_at(std::string_view point) {
    if (point == g_point && ++g_seen == g_wanted) ::kill(::getpid(), SIGKILL);
}

class Probes : public probes::Probes {
public:
    probes::LockState electron_lock(const fs::path&) override { return probes::Free{}; }
    probes::LockState wevo_lock(const fs::path&) override { return probes::Free{}; }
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

const char* name_of(const state::State& s) {
    constexpr const char* names[] = {"Fresh",       "Classic",      "ClassicRunning", "Adopted",
                                     "Interrupted", "ProfileInUse", "Failed"};
    return names[s.index()];
}

state::Time fixed_time() {
    using namespace std::chrono;
    return sys_days{year{2026} / 1 / 15} + hours{9} + minutes{30} + seconds{5};
}

int settle(const fs::path& profile) {
    Probes probes;
    const auto first = state::detect(profile, probes);
    std::string found = name_of(first);
    if (const auto* interrupted = std::get_if<state::Interrupted>(&first)) {
        for (const auto& backup : interrupted->backups)
            if (auto cleaned = verify::cleanup_interrupted(backup); !cleaned) {
                std::fprintf(stderr, "%s\n", cleaned.error().display().c_str());
                return 1;
            }
    } else if (const auto* classic = std::get_if<state::Classic>(&first);
               classic && classic->backup) {
        found += " with a sealed backup";
        if (auto accepted = adopt::accept_backup(profile, *classic->backup, fixed_time(), probes);
            !accepted) {
            std::fprintf(stderr, "%s\n", accepted.error().display().c_str());
            return 1;
        }
    }
    std::printf("%s -> %s\n", found.c_str(), name_of(state::detect(profile, probes)));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <profile> <point>[#n] adopt|settle\n", argv[0]);
        return 2;
    }
    const fs::path profile = argv[1];
    const std::string operation = argv[3];
    if (operation == "settle") return settle(profile);
    if (operation != "adopt") return 2;
    std::string point = argv[2];
    if (const auto hash = point.find('#'); hash != std::string::npos) {
        const std::string n = point.substr(hash + 1);
        if (std::from_chars(n.data(), n.data() + n.size(), g_wanted).ec != std::errc{}) return 2;
        point.resize(hash);
    }
    g_point = point;
    quarn_storage::crash_point::set_handler(&kill_at);
    Probes probes;
    auto adopted = adopt::adopt(profile, {"2.1.0", 1024ull * 1024 * 1024, fixed_time()}, probes);
    if (!adopted) {
        std::fprintf(stderr, "%s\n", adopted.error().display().c_str());
        return 1;
    }
    return 0;
}
