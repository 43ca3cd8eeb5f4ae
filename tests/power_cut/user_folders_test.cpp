// Kills and power cuts of every export into a folder of the user's: the stems export, a track as
// WAV, a stems archive, a persona, a hand-off folder and a sample pack. A process of its own
// (user_folders_probe.cpp) runs one export through the gesture's planner and finish and dies at a
// step picked at random (after a sync or at a crash point) or at a byte (its first write past a
// size), re-exporting over what an earlier round left; in every other round the folder is then
// rebuilt from what had reached the device. After each round the folder is checked against what
// the exports that began and answered promise: everything there is whole, one of the versions
// that may be there (an export reported done is there as it made it, the copy before an
// interrupted one is there whole or replaced whole), nothing else is there but the staging of an
// interrupted export, and that is gone once a later export to the folder is done.
#include "quarn_json/reader.hpp"
#include "quarn_media/staged.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/power_cut.hpp"
#include "quarn_test/side_by_side.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace user_folders_power_cut_test {

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;

constexpr unsigned kNoKill = 1'000'000; // counts the steps, never reached

// What one top-level entry of a folder holds: a file's digest, or a folder's names and digests
// at any depth. Empty when nothing is there.
std::string digest_of(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return {};
    if (fs::is_regular_file(status)) {
        auto hashed = quarn_storage::hash::sha256_file_blocking(path);
        return hashed ? "f:" + hashed->digest : std::string("unreadable");
    }
    if (!fs::is_directory(status)) return "other";
    std::map<std::string, std::string> inside;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory())
            inside[fs::relative(it->path(), path).string()] = digest_of(it->path());
    std::string out = "d:";
    for (const auto& [name, digest] : inside)
        out += name + "=" + digest + ";";
    return out;
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out[it->path().filename().string()] = digest_of(it->path());
    return out;
}

// What one writer's exports make, by version: the top-level names and what each holds.
using Made = std::map<int, std::map<std::string, std::string>>;

// What a check may find under one name.
struct Shown {
    std::set<std::string> whole; // the digests that may be there
    bool absent = true;          // whether nothing may be there
};

struct Tally {
    unsigned step_kills = 0, byte_kills = 0, completed = 0, cuts = 0, refused = 0;
};

struct Run {
    bool ready = false;
    bool answered = false;
    bool ok = false;
    std::string reply;
    unsigned steps = 0;
    int status = 0;
};

Run run_probe(const fs::path& root, const fs::path& out, const std::string& writer, int version,
              unsigned kill_at, std::uint64_t limit, std::map<std::string, Shown>* model,
              const Made* made, cut::SyncedTree* tree) {
    cut::Probe probe({QUARN_USER_FOLDERS_CUT_PROBE, root.string(), out.string(), writer,
                      std::to_string(version), std::to_string(kill_at), std::to_string(limit)});
    Run run;
    if (!probe.started()) return run;
    while (auto fact = probe.next()) {
        if (tree) tree->learn(*fact);
        const auto& w = fact->words;
        if (w.empty()) continue;
        if (w[0] == "ready") {
            run.ready = true;
            probe.go();
        } else if (w[0] == "exporting" && model && made) {
            for (const auto& [name, digest] : made->at(version))
                (*model)[name].whole.insert(digest);
        } else if (w[0] == "answered" && w.size() >= 3) {
            run.answered = true;
            run.ok = w[1] == "1";
            for (std::size_t i = 2; i < w.size(); ++i)
                run.reply += (i > 2 ? " " : "") + w[i];
        } else if (w[0] == "steps" && w.size() == 2) {
            run.steps = static_cast<unsigned>(std::stoul(w[1]));
        }
    }
    run.status = probe.wait();
    return run;
}

// The folder against the model; `settled`: the last export to it was done, so nothing of an
// interrupted one may be left.
void check(const fs::path& out, const std::map<std::string, Shown>& model, bool settled) {
    const auto now = snapshot(out);
    for (const auto& [name, digest] : now) {
        if (auto shown = model.find(name); shown != model.end()) {
            EXPECT_TRUE(shown->second.whole.contains(digest))
                << name << " holds what no export made: torn, or an earlier copy lost";
            continue;
        }
        const bool staged = quarn_media::staged::parse(name).has_value();
        EXPECT_TRUE(staged) << "left in the folder: " << name;
        EXPECT_FALSE(staged && settled) << "a done export left the staging " << name;
    }
    for (const auto& [name, shown] : model)
        EXPECT_TRUE(shown.absent || now.contains(name)) << name << " was reported made and is gone";
}

struct Writer {
    std::string name;
    std::vector<int> versions;
    bool refuses_existing; // a pack never replaces what is there
    // A hand-off never replaces either: it takes the next free name ("<name> (2) hand-off"...).
    // What the first `free_names` of them hold is made one after another into one folder.
    unsigned free_names = 1;
};

// The names an export reported made: the folder (and archive) its reply names, or, for the
// writers whose reply names none, every name the version makes.
std::set<std::string> reported(const std::string& reply,
                               const std::map<std::string, std::string>& made) {
    std::set<std::string> names;
    auto parsed = quarn_json::parse(reply);
    if (parsed && parsed->is_object())
        if (const auto* data = parsed->as_object().if_contains("data"); data && data->is_object())
            for (const auto* key : {"folder", "zip"})
                if (const auto* path = data->as_object().if_contains(key);
                    path && path->is_string())
                    names.insert(fs::path(std::string(path->as_string())).filename().string());
    if (names.empty())
        for (const auto& [name, digest] : made)
            names.insert(name);
    return names;
}

void run_writer(const fs::path& base, const Writer& writer, unsigned rounds, Tally& tally) {
    SCOPED_TRACE(writer.name);
    const fs::path root = base / writer.name;
    fs::create_directories(root);
    {
        cut::Probe setup({QUARN_USER_FOLDERS_CUT_PROBE, root.string(), "setup"});
        ASSERT_TRUE(setup.started());
        while (setup.next()) {
        }
        const int status = setup.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "setup: " << status;
    }
    // Each version into a folder of its own (a hand-off as many times as it has free names):
    // what it makes, the steps it takes and the largest file it writes (the byte limits fall
    // below it).
    Made made;
    std::map<int, unsigned> steps;
    std::uint64_t largest = 1;
    for (const int version : writer.versions) {
        const fs::path ref = root / ("made-" + std::to_string(version));
        fs::create_directories(ref);
        for (unsigned n = 0; n < writer.free_names; ++n) {
            const auto run =
                run_probe(root, ref, writer.name, version, kNoKill, 0, nullptr, nullptr, nullptr);
            ASSERT_TRUE(run.ok) << run.reply;
            steps[version] = std::max(steps[version], run.steps);
        }
        made[version] = snapshot(ref);
        ASSERT_FALSE(made[version].empty());
        std::error_code ec;
        for (fs::recursive_directory_iterator it(ref, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) largest = std::max<std::uint64_t>(largest, it->file_size());
    }

    const fs::path out = root / "out";
    fs::create_directories(out);
    std::map<std::string, Shown> model;
    std::optional<cut::SyncedTree> tree(std::in_place, out);
    std::mt19937 random(static_cast<std::uint32_t>(std::hash<std::string>{}(writer.name)));
    for (unsigned round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int version = writer.versions[round % writer.versions.size()];
        // The user clears what a writer that never replaces made, so the next one writes again
        // (and a hand-off has a free name left).
        std::size_t present = 0;
        for (const auto& [name, shown] : model)
            present += shown.absent ? 0 : 1;
        if ((writer.refuses_existing && random() % 2 == 0) ||
            (writer.free_names > 1 && (present + 2 >= writer.free_names || random() % 4 == 0))) {
            for (auto& [name, shown] : model) {
                std::error_code ec;
                fs::remove_all(out / name, ec);
                shown = Shown{};
            }
            tree.emplace(out);
        }
        unsigned kill_at = kNoKill;
        std::uint64_t limit = 0;
        const auto pick = random() % 5;
        if (pick < 2)
            kill_at = 1 + static_cast<unsigned>(random() % std::max(1u, steps[version]));
        else if (pick < 4)
            limit = random() % largest;
        const auto run =
            run_probe(root, out, writer.name, version, kill_at, limit, &model, &made, &*tree);
        ASSERT_TRUE(run.ready) << "the probe did not start (status " << run.status << ")";
        const bool killed = WIFSIGNALED(run.status);
        EXPECT_TRUE(killed || (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0))
            << "status " << run.status;
        if (run.answered && run.ok)
            for (const auto& name : reported(run.reply, made.at(version))) {
                ASSERT_TRUE(made.at(version).contains(name)) << name << " is made by no export";
                model[name] = Shown{{made.at(version).at(name)}, false};
            }
        if (!killed) {
            EXPECT_TRUE(run.answered);
            ++tally.completed;
            // Only a writer that never replaces may refuse, and only because its output is there.
            if (!run.ok) {
                ++tally.refused;
                EXPECT_TRUE(writer.refuses_existing) << run.reply;
                EXPECT_NE(run.reply.find("already exists"), std::string::npos) << run.reply;
            }
        } else if (limit > 0) {
            ++tally.byte_kills;
        } else {
            ++tally.step_kills;
        }
        if (random() % 2 == 0) {
            tree->cut();
            ++tally.cuts;
        }
        check(out, model, run.answered && run.ok);
        if (::testing::Test::HasFailure()) return;
    }
}

// Six writers, 60 rounds each: four rounds in five are to be killed at a step or a byte (some
// end before it), and half of all rounds are followed by a power cut. Each writer has a folder
// and probes of its own, so they run side by side: a round mostly waits on its probe.
TEST(UserFolderPowerCut, ExportsOutliveKillsAndCuts) {
    ::signal(SIGPIPE, SIG_IGN);
    quarn_test::TempDir dir(quarn_test::TempDir::fast_base());
    const std::vector<Writer> writers = {{"stems", {1, 2}, false},   {"track", {1, 2}, false},
                                         {"zip", {1, 2}, false},     {"persona", {1, 2}, false},
                                         {"handoff", {1}, false, 8}, {"pack", {1}, true}};
    std::vector<Tally> tallies(writers.size());
    const auto took = quarn_test::side_by_side(
        writers.size(), static_cast<unsigned>(writers.size()),
        [&](std::size_t i) { run_writer(dir.path(), writers[i], 60, tallies[i]); });
    for (std::size_t i = 0; i < writers.size(); ++i)
        std::printf("%-8s %u step kills, %u byte kills, %u done (%u refused: already there), "
                    "%u power cuts, %lld ms\n",
                    writers[i].name.c_str(), tallies[i].step_kills, tallies[i].byte_kills,
                    tallies[i].completed, tallies[i].refused, tallies[i].cuts, took[i]);
}

} // namespace

} // namespace user_folders_power_cut_test
