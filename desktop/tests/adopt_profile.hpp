#pragma once
// The shell-side adoption tests' classic profile: written from the names the inventory knows,
// its lock from an ended process, adopted on demand; and the adoption job over it.
#include "support.hpp"

#include "../../libs/quarn-adopt/tests/classic_profile.hpp"

#include "quarn_desktop_lib/adopt_flow.hpp"
#include "quarn_desktop_lib/adopt_probes.hpp"

#include "quarn_adopt/adopt.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/gone.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace adopt_test {

namespace fs = std::filesystem;
using namespace quarn_desktop_lib;
using quarn_adopt::probes::Free;
using quarn_adopt::probes::Held;
using quarn_adopt::probes::LockState;
using quarn_adopt::probes::Stale;
using quarn_desktop_test::TempDir;
using quarn_json::Value;

inline std::string host() {
    std::string h = quarn_desktop_test::slurp("/proc/sys/kernel/hostname");
    while (!h.empty() && (h.back() == '\n' || h.back() == ' '))
        h.pop_back();
    return h;
}

inline std::uint32_t dead_pid() {
    for (std::uint32_t pid = 4000000; pid > 1000; pid -= 7919)
        if (!quarn_process::alive(static_cast<pid_t>(pid))) return pid;
    return 4194303;
}

inline std::string json(const Value& v) {
    return quarn_json::to_text(v);
}

// "<root>/Quarn", written as the classic edition leaves it, its lock from an ended process.
struct Profile {
    TempDir dir;
    fs::path root = dir.path() / "profiles";
    fs::path profile = root / "Quarn";
    int adoptions = 0;
    Profile() {
        quarn_adopt_test::write_classic_profile(profile);
        lock(host() + "-" + std::to_string(dead_pid()));
    }
    void lock(const std::string& target) const {
        fs::remove(profile / "SingletonLock");
        fs::create_symlink(target, profile / "SingletonLock");
    }
    std::vector<fs::path> beside_profile(std::string_view prefix) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
        return out;
    }
    // A finished adoption: the sealed backup and the marker. Each a minute after the one before,
    // so that their folders' stamps differ.
    fs::path adopt() {
        adopt_probes::ShellProbes probes;
        const auto when = std::chrono::system_clock::now() + std::chrono::minutes(adoptions++);
        auto done = quarn_adopt::adopt::adopt(profile, {"0.1.0-test", 1073741824ull, when}, probes);
        EXPECT_TRUE(done) << (done ? "" : done.error().display());
        return done ? done->backup : fs::path();
    }
};

inline std::shared_ptr<adopt_flow::Job> job_for(const fs::path& profile) {
    auto job = std::make_shared<adopt_flow::Job>();
    job->profile = profile.string();
    job->version = "0.1.0-test";
    return job;
}

} // namespace adopt_test
