// Kills and power cuts over the assistance providers' documents: the provider settings and the
// old plain keys file, whose keys the host moves into the secret store at its first start. A
// process of its own (assistance_probe.cpp) switches providers, consents, tasks and keys at random
// and kills itself at a step picked at random; in every other round its folder is then rebuilt from
// what had reached the device. Each next start is checked against the calls that returned: a
// change that returned is shown, a removed key stays removed, and a plain key that the host once
// moved out of the keys file never comes back into it.
#include "quarn_test/power_cut.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

namespace assistance_power_cut_test {

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;

struct Model {
    // "<provider> <field>" -> the values a start may show: the last one that returned and any
    // begun since.
    std::map<std::string, std::set<std::string>> allowed;
    // Providers whose plain key a start has moved out of the keys file.
    std::set<std::string> moved;
};

Model fresh() {
    Model m;
    for (const std::string p : {"openrouter", "imagerouter"}) {
        for (const std::string f :
             {"enabled", "consented", "song-ideas", "lyrics-assistance", "cover-generation"})
            m.allowed[p + " " + f] = {"0"};
        // The first start moves the plain key into the secret store.
        m.allowed[p + " key"] = {"1"};
    }
    return m;
}

void learn(Model& m, const cut::Fact& f) {
    const auto& w = f.words;
    if (w.size() != 4) return;
    const std::string field = w[1] + " " + w[2];
    if (w[0] == "begin") {
        m.allowed[field].insert(w[3]);
        // A task switched on needs consent; switching off leaves nothing else to show.
    } else if (w[0] == "done") {
        m.allowed[field] = {w[3]};
    }
}

struct Start {
    std::set<std::string> plain;
    std::map<std::string, std::string> shown;
};

void check(Model& m, const Start& s) {
    for (const auto& p : s.plain)
        EXPECT_FALSE(m.moved.contains(p)) << "the plain key of " << p << " came back";
    for (const auto& [field, value] : s.shown) {
        auto allowed = m.allowed.find(field);
        ASSERT_NE(allowed, m.allowed.end()) << field;
        EXPECT_TRUE(allowed->second.contains(value))
            << field << " shows " << value << ", which no change that returned left";
    }
    // The start moved every plain key it found into the secret store.
    m.moved.insert(s.plain.begin(), s.plain.end());
}

struct Run {
    bool ready = false;
    int status = 0;
};

Run run_probe(Model& m, cut::SyncedTree& tree, const fs::path& folder, unsigned seed,
              unsigned kill_at, const char* mode) {
    cut::Probe probe({QUARN_ASSISTANCE_CUT_PROBE, folder.string(), std::to_string(seed),
                      std::to_string(kill_at), mode});
    Run out;
    if (!probe.started()) return out;
    Start start;
    while (auto fact = probe.next()) {
        tree.learn(*fact);
        const auto& w = fact->words;
        if (w.empty()) continue;
        if (w[0] == "plain" && w.size() == 2) {
            start.plain.insert(w[1]);
        } else if (w[0] == "shown" && w.size() == 4) {
            start.shown[w[1] + " " + w[2]] = w[3];
        } else if (w[0] == "ready") {
            out.ready = true;
            check(m, start);
            probe.go();
        } else {
            learn(m, *fact);
        }
    }
    out.status = probe.wait();
    return out;
}

void run_series(unsigned series, int rounds) {
    quarn_test::TempDir dir(quarn_test::TempDir::fast_base());
    const fs::path folder = dir / "data";
    // An older profile's keys, in plain text, as the first start finds them.
    quarn_test::write_file(folder / "cloud-provider-keys.json",
                           R"({"openrouter":"plain:sk-or-first","imagerouter":"plain:ir-first"})");
    cut::SyncedTree tree(folder);
    Model m = fresh();
    std::mt19937 random(series);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("series " + std::to_string(series) + ", round " + std::to_string(round));
        const unsigned kill_at = 1 + static_cast<unsigned>(random() % 40);
        const auto run = run_probe(m, tree, folder, series * 1000 + round, kill_at, "work");
        ASSERT_TRUE(run.ready) << "the probe did not start (status " << run.status << ")";
        EXPECT_TRUE(WIFSIGNALED(run.status) ||
                    (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0))
            << "status " << run.status;
        if (random() % 2 == 0) tree.cut();
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(run_probe(m, tree, folder, series * 1000 + 999, 0, "check").ready);
}

// 20 series of 15 kills: 300 kills, half of them power cuts, each followed by a checked start.
TEST(AssistancePowerCut, SettingsAndKeysOutliveKillsAndCuts) {
    ::signal(SIGPIPE, SIG_IGN);
    const auto began = std::chrono::steady_clock::now();
    for (unsigned series = 1; series <= 20; ++series) {
        run_series(series, 15);
        if (HasFailure()) break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::printf("300 kills in %lld ms\n", static_cast<long long>(took.count()));
}

} // namespace

} // namespace assistance_power_cut_test
