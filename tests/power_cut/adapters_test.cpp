// Kills and power cuts over the style adapter store. A process of its own (adapters_probe.cpp)
// imports and removes adapters over one root and kills itself at a step picked at random: after a
// sync, or at a point between the steps of an import or a removal. In every other round the root
// is then rebuilt from what had reached the device. Each next start is checked against what the
// calls that returned promise: an import that returned is listed with its files intact, a
// removal that returned does not come back, no record is listed without its files, and nothing
// of an interrupted import or removal stays behind (no staged folder, no folder in "items" that
// no record names, no document temporary).
#include "quarn_adapters/library.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/power_cut.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

namespace adapters_power_cut_test {

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;
using quarn_contract::adapters::ImportedAdapterFile;
using quarn_contract::adapters::ImportedAdapterFormat;

// What a later start may show of one adapter.
enum class Shown { Listed, Gone, Either };

struct Model {
    std::map<std::string, std::string> id_of; // source name -> the id its content has
    std::map<std::string, Shown> adapters;    // id -> what a start may show
};

// The sources the probe imports: single weights files and PEFT folders, each of its own content.
void make_sources(const fs::path& sources, Model& m) {
    for (int i = 0; i < 4; ++i) {
        const auto bytes = quarn_test::safetensors_bytes(64 + 16 * i, static_cast<char>('a' + i));
        const fs::path file = sources / ("s" + std::to_string(i) + ".safetensors");
        quarn_test::write_file(file, bytes);
        auto hashed = quarn_storage::hash::sha256_file_capped_blocking(file, bytes.size());
        ASSERT_TRUE(hashed);
        const std::vector<ImportedAdapterFile> files{
            {"adapter.safetensors", hashed->digest, bytes.size()}};
        m.id_of[file.filename().string()] =
            quarn_adapters::library::record_id(ImportedAdapterFormat::Safetensors, files);
    }
    for (int i = 0; i < 2; ++i) {
        const fs::path folder = sources / ("p" + std::to_string(i));
        const auto weights = quarn_test::safetensors_bytes(48, static_cast<char>('p' + i));
        const std::string config = R"({"r":)" + std::to_string(8 + i) + "}";
        quarn_test::write_file(folder / "adapter_model.safetensors", weights);
        quarn_test::write_file(folder / "adapter_config.json", config);
        auto w = quarn_storage::hash::sha256_file_capped_blocking(
            folder / "adapter_model.safetensors", weights.size());
        auto c = quarn_storage::hash::sha256_file_capped_blocking(folder / "adapter_config.json",
                                                                  config.size());
        ASSERT_TRUE(w && c);
        const std::vector<ImportedAdapterFile> files{
            {"adapter_model.safetensors", w->digest, weights.size()},
            {"adapter_config.json", c->digest, config.size()}};
        m.id_of[folder.filename().string()] =
            quarn_adapters::library::record_id(ImportedAdapterFormat::Peft, files);
    }
    for (const auto& [source, id] : m.id_of)
        m.adapters[id] = Shown::Gone;
}

void learn(Model& m, const cut::Fact& f) {
    const auto& w = f.words;
    if (w.size() == 2 && w[0] == "importing") {
        auto& shown = m.adapters[m.id_of.at(w[1])];
        if (shown == Shown::Gone) shown = Shown::Either;
    } else if (w.size() == 3 && w[0] == "imported") {
        EXPECT_EQ(w[2], m.id_of.at(w[1])) << "the import of " << w[1] << " gave another id";
        m.adapters[w[2]] = Shown::Listed;
    } else if (w.size() == 2 && w[0] == "removing") {
        auto& shown = m.adapters[w[1]];
        if (shown == Shown::Listed) shown = Shown::Either;
    } else if (w.size() == 2 && w[0] == "removed") {
        m.adapters[w[1]] = Shown::Gone;
    }
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    return out;
}

// A start, told by the probe up to its "ready", checked against the model and the disk.
void check(const Model& m, const std::map<std::string, bool>& listed, const fs::path& root) {
    for (const auto& [id, whole] : listed) {
        auto known = m.adapters.find(id);
        ASSERT_NE(known, m.adapters.end()) << "a record of no source: " << id;
        EXPECT_NE(known->second, Shown::Gone) << "the removal of " << id << " came back";
        EXPECT_TRUE(whole) << id << " is listed without its files";
    }
    for (const auto& [id, shown] : m.adapters) {
        if (shown == Shown::Listed) {
            EXPECT_TRUE(listed.contains(id)) << "the import of " << id << " was lost";
        }
    }
    std::set<std::string> ids;
    for (const auto& [id, whole] : listed)
        ids.insert(id);
    EXPECT_EQ(names_in(root / "items"), ids) << "folders in items that no record names";
    EXPECT_EQ(names_in(root / ".staging"), std::set<std::string>{}) << "staged imports left";
    EXPECT_EQ(names_in(root / ".removing"), std::set<std::string>{}) << "removals left";
    for (const auto& name : names_in(root))
        EXPECT_TRUE(name == "library.json" || name == "items" || name == ".staging" ||
                    name == ".removing")
            << "left in the root: " << name;
}

struct Started {
    bool ready = false;
    int status = 0;
};

// One probe over the root: its start checked, then (in "work") its work learnt until it ends.
Started run_probe(Model& m, cut::SyncedTree& tree, const fs::path& root, const fs::path& sources,
                  unsigned seed, unsigned kill_at, const char* mode) {
    cut::Probe probe({QUARN_ADAPTERS_CUT_PROBE, root.string(), sources.string(),
                      std::to_string(seed), std::to_string(kill_at), mode});
    Started out;
    if (!probe.started()) return out;
    std::map<std::string, bool> listed;
    while (auto fact = probe.next()) {
        tree.learn(*fact);
        const auto& w = fact->words;
        if (w.empty()) continue;
        if (w[0] == "record" && w.size() == 3) {
            listed[w[1]] = w[2] == "1";
        } else if (w[0] == "ready") {
            out.ready = true;
            check(m, listed, root);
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
    const fs::path root = dir / "adapters";
    const fs::path sources = dir / "sources";
    fs::create_directories(root);
    Model m;
    make_sources(sources, m);
    cut::SyncedTree tree(root);
    std::mt19937 random(series);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("series " + std::to_string(series) + ", round " + std::to_string(round));
        const unsigned kill_at = 1 + static_cast<unsigned>(random() % 48);
        const auto run = run_probe(m, tree, root, sources, series * 1000 + round, kill_at, "work");
        ASSERT_TRUE(run.ready) << "the probe did not start (status " << run.status << ")";
        EXPECT_TRUE(WIFSIGNALED(run.status) ||
                    (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0))
            << "status " << run.status;
        if (random() % 2 == 0) tree.cut();
        if (::testing::Test::HasFailure()) return;
    }
    const auto last = run_probe(m, tree, root, sources, series * 1000 + 999, 0, "check");
    EXPECT_TRUE(last.ready);
}

// 20 series of 15 kills: 300 kills, half of them power cuts, each followed by a checked start.
TEST(AdapterStorePowerCut, ImportsAndRemovalsOutliveKillsAndCuts) {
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

} // namespace adapters_power_cut_test
