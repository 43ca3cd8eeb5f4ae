// Power cuts over the generation queue with its takes saved into the track library. A process of
// its own (probe.cpp) runs both over a data folder and is killed with SIGKILL at a moment picked
// from what it has told so far; then, in every other round, each document is put back to the
// last bytes the probe saw reach the device, as a lost page cache would (a kill alone loses
// nothing the kernel holds; a cut loses what was not synced). The next start is checked against
// a model of every operation whose call had returned: nothing that returned is lost, no job
// starts twice, no removal or deletion comes back, and no take of the queue is left unrecorded.
#include "quarn_test/probe_server.hpp"
#include "quarn_test/side_by_side.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace power_cut_test {

namespace {

namespace fs = std::filesystem;

// One fact the probe told: its words, and the bytes of a "durable" fact.
struct Fact {
    std::vector<std::string> words;
    std::string bytes;
};

// The probe, with the read end of its fact pipe.
class Probe {
public:
    Probe(const fs::path& data, unsigned seed, const char* mode) {
        int fds[2];
        int go[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        if (::pipe2(go, O_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        child_ = quarn_test::probe_server::start(
            {QUARN_POWER_CUT_PROBE, data.string(), std::to_string(seed), mode}, {fds[1], go[0]});
        ::close(fds[1]);
        ::close(go[0]);
        fd_ = fds[0];
        go_ = go[1];
    }
    ~Probe() {
        child_ = {};
        if (fd_ >= 0) ::close(fd_);
        if (go_ >= 0) ::close(go_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool started() const { return child_.started() && fd_ >= 0; }

    // The next whole fact; none once the probe is gone and every whole fact was read (a fact cut
    // short by the kill was never told).
    std::optional<Fact> next() {
        for (;;) {
            if (auto fact = parse()) return fact;
            if (eof_) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Lets a probe that waits after its start go on.
    void go() {
        if (go_ < 0) return;
        const char byte = 1;
        (void)::write(go_, &byte, 1);
        ::close(go_);
        go_ = -1;
    }

    void kill() { child_.kill(); }
    // The wait status, once.
    int wait() { return child_.wait(); }

private:
    std::optional<Fact> parse() {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        Fact fact;
        std::istringstream words(buffer_.substr(0, end));
        for (std::string w; words >> w;)
            fact.words.push_back(w);
        std::size_t used = end + 1;
        if (!fact.words.empty() && fact.words[0] == "durable") {
            if (fact.words.size() != 3) return std::nullopt;
            const std::size_t length = std::stoul(fact.words[2]);
            if (buffer_.size() < used + length) return std::nullopt;
            fact.bytes = buffer_.substr(used, length);
            used += length;
        }
        buffer_.erase(0, used);
        return fact;
    }

    quarn_test::probe_server::Started child_;
    int fd_ = -1;
    int go_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

struct Entry {
    std::string status;
    std::string prompt;
    std::string track;
};

// What a start found.
struct Found {
    std::map<std::string, Entry> entries;
    std::map<std::string, std::string> tracks; // id -> prompt
    std::map<std::string, int> ratings;        // id -> rating
};

// What the calls that returned, and the jobs that started, promise about every later start.
struct Model {
    std::set<std::string> enqueued;             // entry ids
    std::map<std::string, std::string> entries; // entry id -> prompt, as far as known
    std::set<std::string> removing;             // entries whose removal began
    std::set<std::string> removed;              // entries whose removal returned
    std::map<std::string, int> starts;          // prompt -> jobs started
    std::map<std::string, std::string> takes;   // prompt -> track the library saved
    std::map<std::string, std::string> done;    // entry id -> its take
    std::set<std::string> deleting;             // tracks whose deletion began
    std::set<std::string> deleted;              // tracks whose deletion returned
    // Per track, the ratings a start may show: the last one that returned or was read from the
    // device by a start, and any begun since.
    std::map<std::string, std::set<int>> ratings;
    // The documents' bytes last seen on the device; none while nothing was synced.
    std::array<std::optional<std::string>, 2> durable;
};

// The bytes of a file; none when it cannot be read.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes; // in blocks, not a character at a time
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// One fact into the model; the start's own facts into `found`.
void learn(Model& m, Found& found, const Fact& f) {
    const auto& w = f.words;
    if (w.empty()) return;
    const std::string& kind = w[0];
    if (kind == "durable") {
        m.durable.at(std::stoul(w[1])) = f.bytes;
    } else if (kind == "entry" && w.size() == 6) {
        found.entries[w[1]] = Entry{w[2], w[3], w[4]};
        m.entries[w[1]] = w[3];
    } else if (kind == "track" && w.size() == 5) {
        found.tracks[w[1]] = w[2];
        found.ratings[w[1]] = std::stoi(w[4]);
    } else if (kind == "enqueued" && w.size() == 3) {
        m.enqueued.insert(w[2]);
        m.entries[w[2]] = w[1];
    } else if (kind == "removing" && w.size() == 2) {
        m.removing.insert(w[1]);
    } else if (kind == "removed" && w.size() == 2) {
        m.removed.insert(w[1]);
    } else if (kind == "start" && w.size() == 3) {
        EXPECT_EQ(++m.starts[w[1]], 1) << "the take " << w[1] << " started a second time";
    } else if (kind == "take" && w.size() == 3) {
        EXPECT_FALSE(m.takes.contains(w[1])) << "a second take of " << w[1];
        m.takes[w[1]] = w[2];
    } else if (kind == "done" && w.size() == 3) {
        m.done[w[1]] = w[2];
    } else if (kind == "rating" && w.size() == 3) {
        auto& allowed = m.ratings[w[1]];
        if (allowed.empty()) allowed.insert(0); // a take not seen by a start yet: unrated
        allowed.insert(std::stoi(w[2]));
    } else if (kind == "rated" && w.size() == 3) {
        m.ratings[w[1]] = {std::stoi(w[2])};
    } else if (kind == "deleting" && w.size() == 2) {
        m.deleting.insert(w[1]);
    } else if (kind == "deleted" && w.size() == 2) {
        m.deleted.insert(w[1]);
    }
}

// Whether the library document a start read is the one last seen on the device. A kill between
// a write's rename and its folder's sync leaves the new bytes in the kernel: the next start reads
// them, yet a later cut puts the document back to the synced bytes.
bool library_durable(const Model& m, const fs::path& tracks_root) {
    const auto now = read_file(tracks_root / "library.json");
    return now == m.durable[1];
}

// The start checked against the model, which then takes what the start settled.
void check(Model& m, const Found& found, const fs::path& tracks_root) {
    for (const auto& [id, rating] : found.ratings) {
        auto allowed = m.ratings.find(id);
        if (allowed == m.ratings.end() || allowed->second.empty()) continue;
        EXPECT_TRUE(allowed->second.contains(rating))
            << "the rating of " << id << " went back to " << rating;
    }
    // Only a rating read from the device is settled; one read from bytes that were not synced
    // joins the ratings a later start may show, beside the synced one a cut would bring back.
    const bool settled = library_durable(m, tracks_root);
    for (const auto& [id, rating] : found.ratings) {
        if (settled)
            m.ratings[id] = {rating};
        else
            m.ratings[id].insert(rating);
    }
    for (const auto& id : m.enqueued) {
        if (m.removing.contains(id)) continue;
        EXPECT_TRUE(found.entries.contains(id)) << "the admission of " << id << " was lost";
    }
    for (const auto& id : m.removed)
        EXPECT_FALSE(found.entries.contains(id)) << "the removal of " << id << " came back";
    for (const auto& [id, track] : m.done) {
        auto it = found.entries.find(id);
        if (it == found.entries.end()) {
            ADD_FAILURE() << "the done take " << id << " was lost";
            continue;
        }
        EXPECT_EQ(it->second.status, "done") << id;
        EXPECT_EQ(it->second.track, track) << id;
    }
    std::map<std::string, std::string> entry_of; // prompt -> entry id
    for (const auto& [id, prompt] : m.entries)
        entry_of[prompt] = id;
    for (const auto& [prompt, track] : m.takes) {
        if (m.deleting.contains(track)) continue;
        EXPECT_TRUE(found.tracks.contains(track)) << "the take " << track << " was lost";
        // The queue records the take it saved, whenever the process died.
        auto entry = entry_of.find(prompt);
        if (entry == entry_of.end()) continue;
        auto it = found.entries.find(entry->second);
        if (it == found.entries.end()) continue;
        EXPECT_EQ(it->second.status, "done") << "the entry of the take " << track;
        EXPECT_EQ(it->second.track, track) << "the entry of the take " << track;
    }
    for (const auto& track : m.deleted) {
        EXPECT_FALSE(found.tracks.contains(track)) << "the deleted take " << track << " came back";
        EXPECT_FALSE(fs::exists(tracks_root / track)) << track;
    }
    std::map<std::string, int> per_prompt;
    for (const auto& [id, prompt] : found.tracks) {
        // An adopted take keeps the prompt of its request.
        EXPECT_NE(prompt, "-") << "the take " << id << " lost its prompt";
        EXPECT_EQ(++per_prompt[prompt], 1) << "a second take of " << prompt;
        EXPECT_TRUE(fs::is_regular_file(tracks_root / id / "audio.wav")) << id;
    }
    for (const auto& [id, e] : found.entries) {
        if (e.status != "done") continue;
        if (e.track != "-" && m.deleting.contains(e.track)) continue;
        EXPECT_TRUE(found.tracks.contains(e.track)) << "the done entry " << id << " names no take";
    }
    // Nothing of an interrupted deletion stays behind a start.
    if (fs::exists(tracks_root))
        for (const auto& e : fs::directory_iterator(tracks_root)) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.ends_with(".deleting") || name.ends_with(".removing")) << name;
        }
}

// With QUARN_POWER_CUT_TRACE set, every fact goes to the standard error, for a failure's story.
void trace(const Fact& f) {
    for (const auto& w : f.words)
        std::fprintf(stderr, "%s ", w.c_str());
    std::fprintf(stderr, "\n");
}

// The document as a cut leaves it: its last synced bytes, or nothing when none were synced.
void cut(const fs::path& document, const std::optional<std::string>& durable) {
    std::error_code ec;
    if (!durable) {
        fs::remove(document, ec);
        return;
    }
    std::ofstream out(document, std::ios::binary | std::ios::trunc);
    out << *durable;
}

// With QUARN_POWER_CUT_KEEP naming a folder, the data folder of a failed check is copied there
// (as "series-<n>-round-<r>") while the probe that started over it still waits, so the documents,
// journals and track folders that start saw can be looked at afterwards.
void keep(const fs::path& data, const std::string& name) {
    const char* into = std::getenv("QUARN_POWER_CUT_KEEP");
    if (!into || !*into) return;
    const fs::path copy = fs::path(into) / name;
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::create_directories(copy.parent_path(), ec);
    fs::copy(data, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    std::fprintf(stderr, "-- kept %s%s%s\n", copy.c_str(), ec ? ": " : "",
                 ec ? ec.message().c_str() : "");
}

// The start over `data`, told by a probe that ends after it; false when it did not start.
bool start_and_check(Model& m, const fs::path& data, unsigned seed) {
    Probe probe(data, seed, "check");
    if (!probe.started()) return false;
    Found found;
    bool ready = false;
    while (auto fact = probe.next()) {
        if (!fact->words.empty() && fact->words[0] == "ready") ready = true;
        learn(m, found, *fact);
    }
    const int status = probe.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    if (!ready) return false;
    check(m, found, data / "tracks");
    if (::testing::Test::HasFailure())
        keep(data, "series-" + std::to_string(seed / 1000) + "-last");
    return true;
}

// Rounds over one data folder: start (checked), work, kill, and every other time a cut.
void run_series(unsigned series, int rounds) {
    // The device is the model's (what the probe saw synced), not the disk's.
    quarn_test::TempDir dir(quarn_test::TempDir::fast_base());
    const fs::path data = dir.path();
    const std::array<fs::path, 2> documents{data / "generation-queue.json",
                                            data / "tracks" / "library.json"};
    std::mt19937 random(series);
    Model m;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("series " + std::to_string(series) + ", round " + std::to_string(round));
        const unsigned seed = series * 1000 + static_cast<unsigned>(round);
        Probe probe(data, seed, "work");
        ASSERT_TRUE(probe.started());
        Found found;
        bool ready = false;
        // Killed after a number of facts past its start: at a different step each time.
        const int after = 1 + static_cast<int>(random() % 80);
        int seen = 0;
        while (auto fact = probe.next()) {
            if (std::getenv("QUARN_POWER_CUT_TRACE")) trace(*fact);
            learn(m, found, *fact);
            if (fact->words.empty()) continue;
            if (fact->words[0] == "ready") {
                ready = true;
                check(m, found, data / "tracks");
                if (::testing::Test::HasFailure())
                    keep(data,
                         "series-" + std::to_string(series) + "-round-" + std::to_string(round));
                probe.go();
                continue;
            }
            if (ready && ++seen == after) probe.kill();
        }
        const int status = probe.wait();
        ASSERT_TRUE(ready) << "the probe did not start (status " << status << ")";
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "status " << status;
        const bool power_cut = random() % 2 == 0;
        if (std::getenv("QUARN_POWER_CUT_TRACE"))
            std::fprintf(stderr, "-- killed%s\n", power_cut ? ", power cut" : "");
        if (power_cut)
            for (std::size_t i = 0; i < documents.size(); ++i)
                cut(documents[i], m.durable[i]);
        if (::testing::Test::HasFailure()) return;
    }
    ASSERT_TRUE(start_and_check(m, data, series * 1000 + 999));
}

// 25 series of 12 kills: 300 kills, each followed by a checked start. Each series has a data
// folder, a probe and a random sequence of its own, so five run side by side: a round mostly
// waits on its probe's syncs. None starts once one has failed.
TEST(PowerCut, QueueTakesSavedIntoTheLibraryOutliveKillsAndCuts) {
    // A probe that died before it read its go-ahead must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    const auto began = std::chrono::steady_clock::now();
    quarn_test::side_by_side(
        25, 5, [](std::size_t i) { run_series(static_cast<unsigned>(i) + 1, 12); },
        [] { return HasFailure(); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::printf("300 kills in %lld ms\n", static_cast<long long>(took.count()));
}

} // namespace

} // namespace power_cut_test
