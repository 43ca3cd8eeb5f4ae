#pragma once
// The 10,000-track library of the library benchmarks: a tracks root with a folder and a small
// "audio.wav" per track and its document (the last 1,000 tracks in the trash), a host and an
// analysis with nothing attached, and `run` (from run_to_end.hpp), which runs one operation to its
// end.
#include "quarn_library/identity.hpp"
#include "quarn_library/service.hpp"

#include "run_to_end.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace library_fixture {

namespace fs = std::filesystem;
namespace error = quarn_library::error;
namespace identity = quarn_library::identity;
namespace json = quarn_library::json;
namespace log = quarn_library::log;
namespace service = quarn_library::service;
namespace store = quarn_library::store;

constexpr std::size_t kTracks = 10000;
constexpr std::size_t kTrashed = 1000;

using bench_async::run;

// A host with nothing attached: no trash, no facts, no stems.
class Host : public service::LibraryHost {
public:
    boost::asio::awaitable<std::expected<void, error::IoError>> trash(fs::path) override {
        co_return std::unexpected(
            error::IoError::of(std::errc::operation_not_supported, "Core has no OS trash"));
    }
    std::optional<quarn_contract::media::WavFacts> parse_wav(std::span<const std::byte>) override {
        return std::nullopt;
    }
    boost::asio::awaitable<void> cancel_track_work(std::string) override { co_return; }
    void track_added(std::string) override {}
    std::optional<quarn_contract::processors::DetectedTrackFacts>
    detected_facts(std::string_view) override {
        return std::nullopt;
    }
    std::map<std::string, quarn_contract::processors::DetectedTrackFacts>
    detected_facts_by_track() override {
        return {};
    }
    std::vector<quarn_contract::processors::ProcessorResultRecord>
    processor_results(std::string_view) override {
        return {};
    }
    std::vector<quarn_contract::processors::ProcessorJobView>
    processor_jobs(std::string_view) override {
        return {};
    }
    boost::asio::awaitable<std::set<std::string>>
    tracks_with_stems(std::vector<std::string>) override {
        co_return std::set<std::string>{};
    }
};

class Analysis final : public service::TrackAnalysis {
public:
    boost::asio::awaitable<Outcome> ensure(store::TrackRecord) override {
        co_return std::unexpected(std::string("none"));
    }
    void schedule(store::TrackRecord, FollowUp) override {}
    boost::asio::awaitable<void> cancel_jobs(std::string) override { co_return; }
    void release(std::string_view) override {}
};

inline quarn_contract::media::WavFacts facts(std::mt19937_64& rng) {
    quarn_contract::media::WavFacts f;
    f.frames = 48000 * (60 + rng() % 180);
    f.container_bytes = f.frames * 8 + 44;
    f.format_tag = 3;
    f.codec_tag = 3;
    f.codec = quarn_contract::media::WavCodec::IeeeFloat;
    f.sample_rate_hz = 48000;
    f.channels = 2;
    f.bits_per_sample = 32;
    f.block_align_bytes = 8;
    f.byte_rate_bytes_per_sec = 384000;
    f.data_offset = 44;
    f.data_bytes = f.frames * 8;
    f.duration_sec = quarn_json::Finite::or_zero(static_cast<double>(f.frames) / 48000.0);
    return f;
}

// The id of the i-th track: one minute after the one before, distinct random parts.
inline std::string track_id(std::size_t i) {
    return identity::make_ulid(
        1734000000000.0 + static_cast<double>(i) * 60000,
        std::vector<unsigned char>{
            static_cast<unsigned char>(i & 31), static_cast<unsigned char>((i >> 5) & 31),
            static_cast<unsigned char>((i >> 10) & 31), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
}

// A tracks root of `tracks` tracks (folders with a small "audio.wav") and its document; the last
// `trashed` tracks are in the trash.
inline void make_library(const fs::path& root, std::size_t tracks = kTracks,
                         std::size_t trashed = kTrashed) {
    fs::create_directories(root);
    std::mt19937_64 rng(7);
    store::LibraryData doc;
    const auto config = json::parse(
        R"({"bpm":96,"keyscale":"A minor","steps":60,"guidance":7.5,"solver":"euler","timeSignature":"4/4"})");
    for (std::size_t i = 0; i < tracks; ++i) {
        store::TrackRecord t;
        t.id = track_id(i);
        t.created_at =
            quarn_json::Finite::or_zero(1734000000000.0 + static_cast<double>(i) * 60000);
        t.updated_at = t.created_at;
        t.name = "Night drive \u2014 " + std::to_string(i);
        t.prompt = "dreamy synthwave, warm analog pads, 92 bpm, female vocals, reverb-soaked";
        t.lyrics = std::string(400, 'l');
        t.requested_duration_sec = 120;
        const auto f = facts(rng);
        t.duration_sec = f.duration_sec.value();
        t.audio = json::from_serialize(f);
        t.file_path = (root / t.id / "audio.wav").string();
        t.format = "wav";
        t.preset = "default";
        t.engine_plugin_id = "vx.quarn.engine.acestep";
        t.engine_plugin_version = "1.4.2";
        t.generation_job_id = "9b2f6c1e-6d1a-4a53-9a5e-0c6f1f3b2d" + std::to_string(i % 100);
        t.seed = static_cast<double>(rng() % 4294967296ull);
        t.config = *config;
        t.rating = quarn_json::Finite(0.0);
        t.tags = {"synthwave", "night"};
        if (i + trashed >= tracks) t.trashed_at = 1735000000000.0;
        t.extra.emplace("truePeakDbtp", -1.25);
        t.extra.emplace("loudnessLufs", -14.5);
        t.extra.emplace("gainDb", 0);
        fs::create_directories(root / t.id);
        std::ofstream(root / t.id / "audio.wav") << "RIFF";
        doc.tracks.push_back(std::move(t));
    }
    const std::string text = store::serialize_document(doc);
    std::ofstream(root / "library.json") << text;
    if (const char* dump = std::getenv("QUARN_BENCH_DUMP")) std::ofstream(dump) << text;
}

// The process's CPU time (every thread), page faults and resident memory so far.
struct Usage {
    double cpu_ms = 0;
    long faults = 0;
    double resident_mb = 0;
};

inline Usage usage() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    double resident_mb = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0, resident = 0;
        if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
            resident_mb = static_cast<double>(resident) *
                          static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
        std::fclose(f);
    }
    return Usage{ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt + u.ru_majflt, resident_mb};
}

// Waits for a child of this process; its exit status.
inline int wait_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) std::abort();
    return status;
}

// make_library in a child process: the memory of making it (every record and the whole text)
// never passes through this process's allocator, so a first open here is as cold as the first
// open of the program.
inline void make_library_apart(const fs::path& root, std::size_t tracks = kTracks,
                               std::size_t trashed = kTrashed) {
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        make_library(root, tracks, trashed);
        ::_exit(0);
    }
    const int status = wait_child(child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// A library made in a fresh temporary folder (removed with it), or one that exists.
struct Library {
    fs::path root;
    bool owned = false;
    std::shared_ptr<service::Library> library;

    explicit Library(std::size_t tracks = kTracks, std::size_t trashed = kTrashed) : owned(true) {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-library-XXXXXX").string();
        root = fs::path(::mkdtemp(pattern.data())) / "tracks";
        make_library_apart(root, tracks, trashed);
    }
    explicit Library(fs::path existing) : root(std::move(existing)) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        library.reset();
        if (!owned) return;
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }

    void open() {
        library =
            service::Library::open(root, std::make_shared<Host>(), std::make_shared<Analysis>(), {},
                                   std::make_shared<log::NoLog>());
        auto s = run(library->store());
        auto loaded = run(s->get("x"));
        if (!loaded) std::abort();
    }

    // The id of the track at `index` in document order (the library is open).
    std::string track_id(std::size_t index) {
        auto s = run(library->store());
        auto ids = run(s->ids());
        if (!ids || index >= ids->size()) std::abort();
        return (*ids)[index];
    }
};

} // namespace library_fixture
