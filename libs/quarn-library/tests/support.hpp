#pragma once
// Shared helpers of the library tests: the shared temporary folders and coroutine runner, small
// WAV files, and doubles of the neighbours the library reaches through interfaces (the Core
// host, the waveform analysis supervisor, the external analysis store).
#include "quarn_library/service.hpp"
#include "quarn_storage/atomic.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::testing {

namespace fs = std::filesystem;

using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::TempDir;
using quarn_test::write_file;

// A file of `size` bytes that is all hole: cheap to make however large it is.
inline void write_sparse(const fs::path& path, std::uint64_t size) {
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The most resident memory the process has held so far, in bytes.
inline std::uint64_t peak_resident_bytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// Leaves beside the cache `doc` what a write of it that died would (its fixed and its unique
// temporary) and a file of no write of its own, then has `first_read` read it for the first
// time: the two temporaries go, the other file stays.
inline void expect_first_read_sweeps(const fs::path& doc, const std::function<bool()>& first_read) {
    const fs::path fixed = quarn_storage::atomic::tmp_sibling(doc, false);
    const fs::path unique = quarn_storage::atomic::tmp_sibling(doc, true);
    const fs::path other = doc.string() + ".notes.tmp";
    for (const auto& file : {fixed, unique, other})
        write_file(file, "torn");
    ASSERT_TRUE(first_read());
    EXPECT_FALSE(fs::exists(fixed));
    EXPECT_FALSE(fs::exists(unique));
    EXPECT_EQ(read_file(other), "torn");
}

inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// A 16-bit PCM WAV file of `frames` frames of a constant sample.
inline std::string wav_bytes(std::uint32_t frames = 8, std::uint32_t rate = 48000,
                             std::uint16_t channels = 2, std::int16_t sample = 1000) {
    namespace wav = quarn_test::wav;
    return wav::file(
        {wav::kPcm, channels, rate, 16},
        wav::frames<std::int16_t>(frames, channels, [&](std::uint64_t) { return sample; }));
}

inline std::vector<std::byte> bytes_of(std::string_view s) {
    std::vector<std::byte> out(s.size());
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

// The facts of the files `wav_bytes` makes; none for anything else. Stands in for the media
// library's strict reader.
inline std::optional<quarn_contract::media::WavFacts> parse_test_wav(std::span<const std::byte> b) {
    if (b.size() < 44) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVEfmt ", 8) != 0 ||
        std::memcmp(p + 36, "data", 4) != 0)
        return std::nullopt;
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(p[at] | (p[at + 1] << 8)); };
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(p[at + 3]) << 24));
    };
    quarn_contract::media::WavFacts f;
    f.container_bytes = b.size();
    f.format_tag = u16(20);
    f.codec_tag = 1;
    f.codec = f.format_tag == 3 ? quarn_contract::media::WavCodec::IeeeFloat
                                : quarn_contract::media::WavCodec::Pcm;
    f.channels = u16(22);
    f.sample_rate_hz = u32(24);
    f.byte_rate_bytes_per_sec = u32(28);
    f.block_align_bytes = u16(32);
    f.bits_per_sample = u16(34);
    f.data_offset = 44;
    f.data_bytes = u32(40);
    if (f.block_align_bytes == 0 || f.sample_rate_hz == 0 || f.data_bytes + 44 > b.size())
        return std::nullopt;
    f.frames = f.data_bytes / f.block_align_bytes;
    f.duration_sec = quarn_json::Finite::or_zero(static_cast<double>(f.frames) / f.sample_rate_hz);
    return f;
}

// The Core host: no system trash (unless told), facts and results as set by the test, and a
// record of what the library asked of it.
class FakeHost final : public service::LibraryHost {
public:
    boost::asio::awaitable<std::expected<void, error::IoError>> trash(fs::path folder) override {
        {
            std::lock_guard lock(mutex);
            trash_requests.push_back(folder);
        }
        co_return std::unexpected(
            error::IoError::of(std::errc::operation_not_supported, "Core has no OS trash"));
    }
    std::optional<quarn_contract::media::WavFacts>
    parse_wav(std::span<const std::byte> b) override {
        return parse_test_wav(b);
    }
    boost::asio::awaitable<void> cancel_track_work(std::string id) override {
        {
            std::lock_guard lock(mutex);
            cancelled.push_back(id);
        }
        if (on_cancel) co_await on_cancel(id);
    }
    void track_added(std::string id) override {
        std::lock_guard lock(mutex);
        added.push_back(std::move(id));
    }
    std::optional<quarn_contract::processors::DetectedTrackFacts>
    detected_facts(std::string_view id) override {
        std::lock_guard lock(mutex);
        if (auto it = facts.find(std::string(id)); it != facts.end()) return it->second;
        return std::nullopt;
    }
    std::map<std::string, quarn_contract::processors::DetectedTrackFacts>
    detected_facts_by_track() override {
        std::lock_guard lock(mutex);
        ++facts_by_track_calls;
        return facts;
    }
    std::vector<quarn_contract::processors::ProcessorResultRecord>
    processor_results(std::string_view id) override {
        std::lock_guard lock(mutex);
        if (auto it = results.find(std::string(id)); it != results.end()) return it->second;
        return {};
    }
    std::vector<quarn_contract::processors::ProcessorJobView>
    processor_jobs(std::string_view id) override {
        std::lock_guard lock(mutex);
        if (auto it = jobs.find(std::string(id)); it != jobs.end()) return it->second;
        return {};
    }
    boost::asio::awaitable<std::set<std::string>>
    tracks_with_stems(std::vector<std::string> ids) override {
        std::set<std::string> out;
        std::lock_guard lock(mutex);
        for (auto& id : ids)
            if (stems.contains(id)) out.insert(id);
        co_return out;
    }

    std::mutex mutex;
    std::vector<fs::path> trash_requests;
    std::vector<std::string> cancelled;
    std::vector<std::string> added;
    std::map<std::string, quarn_contract::processors::DetectedTrackFacts> facts;
    std::map<std::string, std::vector<quarn_contract::processors::ProcessorResultRecord>> results;
    std::map<std::string, std::vector<quarn_contract::processors::ProcessorJobView>> jobs;
    std::set<std::string> stems;
    int facts_by_track_calls = 0;
    // Runs while the library waits for a track's work to stop (to act in the middle of a delete).
    std::function<boost::asio::awaitable<void>(std::string)> on_cancel;
};

// Whether a document was written since it was last looked at, told by the file itself: a hard
// link to it, kept outside its folder, holds on to the file it was, and every write renames a new
// file into its place (which cannot take the number of a file still linked).
class DocumentWrites {
public:
    DocumentWrites(fs::path file, fs::path keep) : file_(std::move(file)), keep_(std::move(keep)) {
        fs::create_directories(keep_.parent_path());
        look();
    }
    // Whether the document was written since the last look (or since this was made); looks
    // again.
    bool written() {
        std::error_code ec;
        const bool now = fs::exists(file_, ec);
        const bool was = fs::exists(keep_, ec);
        const bool changed = now != was || (now && !fs::equivalent(file_, keep_));
        look();
        return changed;
    }

private:
    void look() {
        std::error_code ec;
        fs::remove(keep_, ec);
        if (fs::exists(file_, ec)) fs::create_hard_link(file_, keep_);
    }
    fs::path file_;
    fs::path keep_;
};

// The waveform analysis supervisor: `ensure` answers what the test set; scheduled analyses wait
// until the test runs them (run_scheduled), so a test sees the state before and after.
class FakeAnalysis final : public service::TrackAnalysis {
public:
    boost::asio::awaitable<Outcome> ensure(store::TrackRecord record) override {
        ensured.push_back(record.id);
        co_return outcome;
    }
    void schedule(store::TrackRecord record, FollowUp follow_up) override {
        scheduled.push_back({std::move(record), std::move(follow_up)});
    }
    boost::asio::awaitable<void> cancel_jobs(std::string id) override {
        held.insert(id);
        cancelled.push_back(std::move(id));
        co_return;
    }
    void release(std::string_view id) override {
        held.erase(std::string(id));
        released.emplace_back(id);
    }
    // Runs every scheduled analysis with its follow-up, as the supervisor's tasks would.
    boost::asio::awaitable<void> run_scheduled() {
        auto pending = std::move(scheduled);
        scheduled.clear();
        for (auto& [record, follow_up] : pending) {
            auto result = co_await ensure(record);
            if (result && follow_up) co_await follow_up(record, *result);
        }
    }

    Outcome outcome = std::unexpected(std::string("analysis not set"));
    std::vector<std::pair<store::TrackRecord, FollowUp>> scheduled;
    std::vector<std::string> ensured;
    std::vector<std::string> cancelled;
    std::vector<std::string> released;
    std::set<std::string> held;
};

class FakeExternal final : public service::ExternalAnalysisCleanup {
public:
    boost::asio::awaitable<std::expected<void, std::string>> forget(std::string id) override {
        forgotten.push_back(id);
        if (fail) co_return std::unexpected(std::string("io"));
        co_return std::expected<void, std::string>{};
    }
    std::vector<std::string> forgotten;
    bool fail = false;
};

// A level meter that measures nothing real: a fixed level, or a failure with a code.
inline output_level::LevelMeter fixed_meter(std::optional<double> peak, std::optional<double> lufs,
                                            double gain) {
    return
        [=](std::span<const std::byte>) -> std::expected<output_level::OutputLevel, std::string> {
            return output_level::OutputLevel{peak, lufs, gain};
        };
}

// A library over a real tracks root with fixed clock and random source, and the doubles above.
struct LibraryFixture {
    TempDir dir;
    fs::path root = dir / "tracks";
    double clock_ms = 1700000000000;
    std::uint32_t random_calls = 0;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeAnalysis> analysis = std::make_shared<FakeAnalysis>();
    std::shared_ptr<log::MemoryLog> log = std::make_shared<log::MemoryLog>();
    output_level::LevelMeter meter = fixed_meter(-1.5, -14.25, 0.0);
    output_level::LevelFeedStart feed; // none: a decode is measured from its file
    std::shared_ptr<service::Library> library;

    DocumentWrites writes{root / "library.json", dir / "seen" / "library.json"};

    LibraryFixture() { reopen(); }

    // Whether library.json was written since the last look.
    bool written() { return writes.written(); }

    store::StoreDeps deps() {
        // Random bytes distinct for every call: the call's number, five bits per byte (what an
        // identifier keeps).
        auto random = [this](std::size_t n) {
            std::vector<unsigned char> out(n, 0);
            std::uint32_t x = ++random_calls;
            for (std::size_t i = n; i-- > 0 && x;) {
                out[i] = static_cast<unsigned char>(x & 31);
                x >>= 5;
            }
            return out;
        };
        return store::StoreDeps{root / "library.json", [this] { return clock_ms; }, random, log};
    }

    // A new facade over the same folder: what the next start of the Core sees.
    void reopen() {
        log = std::make_shared<log::MemoryLog>();
        service::LibraryParts parts{
            root, std::make_shared<store::LibraryStore>(deps()), host, analysis, meter, log, feed};
        library = service::Library::create(std::move(parts));
    }

    std::vector<log::MemoryLog::Event> events(std::string_view message) const {
        std::vector<log::MemoryLog::Event> out;
        for (auto& e : log->events())
            if (e.message == message) out.push_back(e);
        return out;
    }
};

inline const quarn_json::Value* field_of(const log::MemoryLog::Event& e, std::string_view key) {
    for (const auto& [k, v] : e.fields)
        if (k == key) return &v;
    return nullptr;
}

// A library whose start-up recovery has run on an empty root, with helpers that make tracks
// (folder, "audio.wav" and record).
struct TracksFixture : LibraryFixture {
    TracksFixture() { run_awaitable(library->store()); }

    store::TrackRecord make_track(const std::string& id, double created,
                                  std::optional<std::string> parent = {}) {
        write_file(root / id / "audio.wav", wav_bytes());
        store::NewTrack t;
        t.id = id;
        t.prompt = "prompt of " + id;
        t.created_at = quarn_json::Finite::or_zero(created);
        t.file_path = (root / id / "audio.wav").string();
        t.format = "wav";
        t.audio = json::from_serialize(*parse_test_wav(bytes_of(wav_bytes())));
        if (parent)
            t.lineage =
                lineage::TrackLineage{*parent, "cover", {}, {}, std::string(64, 'e'), {}, false};
        auto s = run_awaitable(library->store());
        auto r = run_awaitable(s->add(t));
        EXPECT_OK(r);
        return *r;
    }
    std::optional<store::TrackRecord> get(const std::string& id) {
        auto s = run_awaitable(library->store());
        auto r = run_awaitable(s->get(id));
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    fs::path staged(const std::string& id) const { return root / ("." + id + ".deleting"); }
};

} // namespace quarn_library::testing
