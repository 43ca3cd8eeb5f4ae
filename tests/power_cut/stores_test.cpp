// Kills and power cuts over every store kept through the one document file. A process of its own
// (stores_probe.cpp) changes one store's values at random and kills itself at a step picked at
// random; in every other round its folder is then rebuilt from what had reached the device. Each
// next start is checked against the calls that returned: a change that returned is shown (none
// lost, none undone by an earlier value coming back), no document was set aside (none torn), and
// no temporary of a write that died is left once the store started. Every store's counts are
// printed, one line each.
#include "quarn_test/power_cut.hpp"
#include "quarn_test/side_by_side.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace stores_power_cut_test {

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;

// Per key: the values a start may show (the last that returned and any begun since; "*": any),
// and every value that returned before the last one.
struct Model {
    std::map<std::string, std::set<std::string>> allowed;
    std::map<std::string, std::set<std::string>> earlier;
    bool started = false;
};

// What a store's kills came to: kills, power cuts, and the faults their starts found.
struct Counts {
    unsigned kills = 0, cuts = 0, lost = 0, torn = 0, undone = 0, left = 0;
};

void learn(Model& m, const cut::Fact& f) {
    const auto& w = f.words;
    if (w.size() != 3) return;
    if (w[0] == "begin") {
        m.allowed[w[1]].insert(w[2]);
    } else if (w[0] == "done") {
        for (const auto& v : m.allowed[w[1]])
            if (v != "*" && v != w[2]) m.earlier[w[1]].insert(v);
        m.allowed[w[1]] = {w[2]};
    }
}

struct Start {
    std::map<std::string, std::string> shown;
    std::vector<std::string> left;
    std::vector<std::string> aside;
};

void check(Model& m, const Start& s, Counts& counts, const std::string& store) {
    if (!m.started) {
        // The first start over an empty folder: what it shows is where the model begins.
        for (const auto& [key, value] : s.shown)
            m.allowed[key] = {value};
        m.started = true;
    }
    for (const auto& [key, value] : s.shown) {
        const auto& allowed = m.allowed[key];
        if (allowed.contains(value) || allowed.contains("*")) {
            m.allowed[key] = {value};
            continue;
        }
        if (m.earlier[key].contains(value)) {
            ++counts.undone;
            ADD_FAILURE() << store << ": " << key << " shows " << value
                          << ", a value a later change that returned replaced";
        } else {
            ++counts.lost;
            ADD_FAILURE() << store << ": " << key << " shows " << value
                          << ", which no change that returned left";
        }
    }
    for (const auto& name : s.aside) {
        ++counts.torn;
        ADD_FAILURE() << store << ": a start set aside " << name;
    }
    for (const auto& name : s.left) {
        ++counts.left;
        ADD_FAILURE() << store << ": " << name << " was left once the store started";
    }
}

bool run_probe(const std::string& store, Model& m, cut::SyncedTree& tree, const fs::path& folder,
               unsigned seed, unsigned kill_at, const char* mode, Counts& counts) {
    cut::Probe probe({QUARN_STORES_CUT_PROBE, store, folder.string(), std::to_string(seed),
                      std::to_string(kill_at), mode});
    if (!probe.started()) return false;
    Start start;
    bool ready = false;
    while (auto fact = probe.next()) {
        tree.learn(*fact);
        const auto& w = fact->words;
        if (w.empty()) continue;
        if (w[0] == "shown" && w.size() == 3) {
            start.shown[w[1]] = w[2];
        } else if (w[0] == "left" && w.size() == 2) {
            start.left.push_back(w[1]);
        } else if (w[0] == "aside" && w.size() == 2) {
            start.aside.push_back(w[1]);
        } else if (w[0] == "ready") {
            ready = true;
            check(m, start, counts, store);
            probe.go();
        } else {
            learn(m, *fact);
        }
    }
    const int status = probe.wait();
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << store << ": status " << status;
    return ready;
}

Counts run_store(const std::string& store, unsigned series, int rounds) {
    Counts counts;
    for (unsigned s = 1; s <= series; ++s) {
        quarn_test::TempDir dir(quarn_test::TempDir::fast_base());
        const fs::path folder = dir / "data";
        fs::create_directories(folder);
        cut::SyncedTree tree(folder);
        Model m;
        std::mt19937 random(s * 7919);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(store + ", series " + std::to_string(s) + ", round " +
                         std::to_string(round));
            const unsigned kill_at = 1 + static_cast<unsigned>(random() % 24);
            EXPECT_TRUE(
                run_probe(store, m, tree, folder, s * 1000 + round, kill_at, "work", counts))
                << "the probe did not start";
            ++counts.kills;
            if (random() % 2 == 0) {
                tree.cut();
                ++counts.cuts;
            }
            if (::testing::Test::HasFatalFailure()) return counts;
        }
        EXPECT_TRUE(run_probe(store, m, tree, folder, s * 1000 + 999, 0, "check", counts));
    }
    return counts;
}

// Per store 6 series of 10 kills: 60 kills, about half of them power cuts, each followed by a
// checked start. Each store has folders and probes of its own, so four run side by side: a round
// mostly waits on its probe's start. None starts once one has failed fatally.
TEST(StoresPowerCut, EveryDocumentStoreOutlivesKillsAndCuts) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> stores = {
        "renderer-prefs",  "update-settings",   "cost-meter",       "agent-switches",
        "engine-defaults", "perf-settings",     "storage-location", "stem-jobs",
        "processor-jobs",  "training-jobs",     "playlists",        "devices",
        "pairs",           "model-licenses",    "last-used",        "personas",
        "attachments",     "external-analyses", "adoption-marker",  "adoption-manifest",
        "engine-compute",  "pack-pointers"};
    // QUARN_STORES_CUT_ONLY=<store> runs that store alone.
    const char* only = std::getenv("QUARN_STORES_CUT_ONLY");
    std::vector<std::optional<Counts>> counts(stores.size());
    const auto took = quarn_test::side_by_side(
        stores.size(), 4,
        [&](std::size_t i) {
            if (!only || !*only || std::string_view(only) == stores[i])
                counts[i] = run_store(stores[i], 6, 10);
        },
        [] { return HasFatalFailure(); });
    for (std::size_t i = 0; i < stores.size(); ++i)
        if (const auto& c = counts[i])
            std::printf("%s: %u kills, %u power cuts: %u lost, %u torn, %u undone, %u left over "
                        "(%lld ms)\n",
                        stores[i].c_str(), c->kills, c->cuts, c->lost, c->torn, c->undone, c->left,
                        took[i]);
}

} // namespace

} // namespace stores_power_cut_test
