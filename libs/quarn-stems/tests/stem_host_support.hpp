#pragma once
// What the stem job runner tests share: plug-ins and a track library of the test's own, a gate
// the test opens and closes, a measurer that reads the staged files with the media library's
// analysis, a clock whose sleeps are short real waits, and the fixture that runs the fake
// separator as a real child process under a real sidecar supervisor.
#include "quarn_stems_test/fake_separator.hpp"

#include "quarn_stems/host.hpp"
#include "quarn_stems/ids.hpp"
#include "quarn_stems/service.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_media/analysis.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>

namespace host_test {

using namespace quarn_stems;
using namespace quarn_stems::testing;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::stems::StemJobStatus;
using quarn_test::eventually;
using store::StemJob;
namespace asio = boost::asio;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint32_t kFrames = 24000; // half a second

class Packs final : public service::StemPlugins {
public:
    explicit Packs(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport)
        : transport_(std::move(transport)) {}
    std::vector<service::InstalledStemProvider> installed() override {
        std::lock_guard lock(mutex);
        return list;
    }
    std::shared_ptr<client::StemSidecarClient> client(std::string_view id) override {
        return std::make_shared<client::HttpStemSidecarClient>(std::string(id), transport_);
    }
    std::mutex mutex;
    std::vector<service::InstalledStemProvider> list; // guarded by mutex

private:
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

class Library final : public service::TrackAudioSource {
public:
    std::map<std::string, fs::path> tracks;
    asio::awaitable<error::StemResult<std::optional<service::TrackAudio>>>
    input(std::string id) override {
        auto it = tracks.find(id);
        if (it == tracks.end()) co_return std::optional<service::TrackAudio>{};
        co_return service::TrackAudio{it->second.string(), "wav", std::nullopt};
    }
    asio::awaitable<error::StemResult<service::TrackAudioFacts>>
    wav_facts(std::string path) override {
        auto bytes = quarn_storage::read_whole_file(path);
        if (!bytes) co_return std::unexpected(error::StemError::io(bytes.error()));
        auto facts = quarn_media::wav::parse_wav(*bytes);
        if (!facts) co_return std::unexpected(error::StemError::msg(facts.error().message));
        co_return service::TrackAudioFacts{facts->duration_sec, facts->sample_rate_hz};
    }
};

// Opens and closes by the test's hand.
class Gate final : public host::IdleGate, public host::GpuLease {
public:
    std::atomic<bool> open{true};
    std::atomic<int> refusals{0}; // holds refused before one is granted
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};
    std::atomic<int> asked{0};

    asio::awaitable<error::StemResult<bool>> may_run() override {
        ++asked;
        co_return open.load();
    }

    class Hold final : public host::GpuHold {
    public:
        explicit Hold(Gate& gate) : gate_(gate) {}
        asio::awaitable<error::StemResult<void>> release() override {
            ++gate_.releases;
            if (gate_.on_release) gate_.on_release();
            co_return error::StemResult<void>{};
        }

    private:
        Gate& gate_;
    };

    asio::awaitable<error::StemResult<std::unique_ptr<host::GpuHold>>> hold(std::string) override {
        if (refusals.load() > 0) {
            --refusals;
            co_return std::unexpected(error::StemError::msg("The GPU is busy with a training."));
        }
        ++holds;
        co_return std::make_unique<Hold>(*this);
    }
    std::function<void()> on_release;
};

// The facts and levels of each staged file, from the media library's analysis.
class AnalysisMeasurer final : public measure::StemMeasurer {
public:
    asio::awaitable<error::StemResult<std::vector<measure::StemMeasurement>>>
    measure(std::vector<measure::StemFileToMeasure> files) override {
        std::vector<measure::StemMeasurement> out;
        for (const auto& f : files) {
            auto bytes = quarn_storage::read_whole_file(f.path);
            if (!bytes) co_return std::unexpected(error::StemError::io(bytes.error()));
            auto a = quarn_media::analysis::analyze_wav(
                std::as_bytes(std::span<const char>(bytes->data(), bytes->size())), 16);
            if (!a) co_return std::unexpected(error::StemError::msg(a.error().display()));
            measure::StemMeasurement m;
            m.role = f.role;
            m.sample_rate_hz = a->source.sample_rate_hz;
            m.channels = a->source.channels;
            m.frames = a->source.frames;
            m.duration_sec = a->source.duration_sec;
            m.peak_db = 20 * std::log10(std::max(a->peak_amplitude, 1e-6));
            m.rms_db = 20 * std::log10(std::max(a->rms_amplitude, 1e-6));
            m.peaks_min = a->peaks.min;
            m.peaks_max = a->peaks.max;
            out.push_back(std::move(m));
        }
        co_return out;
    }
};

// The system time (or a fixed one) moved on by every sleep's full length (times `stride`), while
// the sleep itself lasts a fiftieth of it (at least 1 ms): waits bounded by the clock end quickly.
class FastClock final : public host::StemClock {
public:
    std::atomic<std::int64_t> fixed{0};
    std::atomic<std::int64_t> stride{1};
    std::atomic<int> sleeps{0};
    std::int64_t now() const override {
        const auto f = fixed.load();
        return f != 0 ? f : system.now() + slept.load();
    }
    asio::awaitable<void> sleep(std::int64_t millis) override {
        ++sleeps;
        slept += millis * stride.load();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(1, millis / 50)));
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    host::SystemClock system;
    std::atomic<std::int64_t> slept{0};
};

class StemHostTest : public ::testing::Test {
protected:
    StemHostTest() {
        packs->list.push_back({"vx.sep", "Separator", "1.0.0", std::nullopt, false});
        fs::create_directories(dir / "data");
    }
    ~StemHostTest() override {
        fakes.stop();
        rt.shutdown();
    }

    // Makes `id` the only installed provider and starts its separator.
    void only(const std::string& id, const std::string& mode, std::vector<std::string> extra = {}) {
        {
            std::lock_guard lock(packs->mutex);
            packs->list = {{id, "Separator", "1.0.0", std::nullopt, false}};
        }
        fakes.start(id, mode, std::move(extra));
        registry->clear();
        probe();
    }

    fs::path add_track(const std::string& id) {
        const fs::path path = dir / "tracks" / id / "audio.wav";
        write_pcm_wav(path, kRate, 2, kFrames);
        library->tracks[id] = path;
        return path;
    }

    // The runner over the test's plug-ins, library and gate, on the fast clock unless another is
    // given.
    std::shared_ptr<host::StemHost> make(bool with_gpu = true,
                                         std::shared_ptr<host::StemClock> other_clock = nullptr) {
        host::StemHostDeps deps;
        deps.store = store;
        deps.providers = registry;
        deps.tracks = inputs;
        deps.gate = gate;
        if (with_gpu) deps.gpu = gate;
        deps.measurer = std::make_shared<AnalysisMeasurer>();
        deps.hasher = std::make_shared<host::Sha256SourceHasher>();
        deps.clock = other_clock ? other_clock : clock;
        deps.ids = [this] { return "job" + std::to_string(++next_id); };
        deps.promoted = [this](const promote::StemSetRecordV1& r) {
            {
                std::lock_guard lock(mutex);
                promoted.push_back(r);
            }
            changed.notify_all();
        };
        deps.on_change = [this](const StemJob& job) {
            {
                std::lock_guard lock(mutex);
                changes.push_back(job);
            }
            if (on_change) on_change(job);
            changed.notify_all();
        };
        deps.failed = [this](const StemJob& job) {
            std::lock_guard lock(mutex);
            failures.push_back(job);
        };
        deps.executor = rt.executor();
        auto made = host::StemHost::create(std::move(deps));
        rt.sync([&] { return made->initialize(); });
        return made;
    }

    // Probes the providers, as the service does before a split.
    void probe() {
        rt.sync([&] { return registry->probe_all(); });
    }

    error::StemResult<quarn_contract::stems::StemJobView>
    split(host::StemHost& h, const std::string& track,
          std::optional<std::string> provider = std::nullopt) {
        return rt.sync([&] { return h.split(track, provider); });
    }

    // Waits (on the runner's change events) until the track's latest job satisfies `done`.
    std::optional<StemJob> wait_for(host::StemHost& h, const std::string& track,
                                    const std::function<bool(const StemJob&)>& done) {
        std::unique_lock lock(mutex);
        const bool ok = changed.wait_for(lock, std::chrono::seconds(20), [&] {
            auto j = h.live(track);
            return j && done(*j);
        });
        if (!ok) return std::nullopt;
        return h.live(track);
    }
    std::optional<StemJob> wait_final(host::StemHost& h, const std::string& track) {
        return wait_for(h, track, [](const StemJob& j) { return !j.pending(); });
    }

    // The stored jobs as the file holds them.
    quarn_json::Value stored() {
        return quarn_json::parse(
                   quarn_storage::read_whole_file(dir / "data" / "stem-jobs.json").value())
            .value();
    }

    // The failed jobs the runner reported, in order.
    std::vector<StemJob> failed_jobs() {
        std::lock_guard lock(mutex);
        return failures;
    }

    std::vector<StemJob> changes_of(const std::string& job_id) {
        std::lock_guard lock(mutex);
        std::vector<StemJob> out;
        for (const auto& c : changes)
            if (c.id == job_id) out.push_back(c);
        return out;
    }

    TempDir dir;
    TestRuntime rt;
    FakeSeparators fakes{dir.path(), rt};
    std::shared_ptr<Packs> packs = std::make_shared<Packs>(fakes.transport());
    std::shared_ptr<service::StemProviderRegistry> registry =
        std::make_shared<service::StemProviderRegistry>(packs);
    std::shared_ptr<Library> library = std::make_shared<Library>();
    std::shared_ptr<service::TrackInputs> inputs = std::make_shared<service::TrackInputs>(library);
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();
    std::shared_ptr<store::StemStore> store =
        std::make_shared<store::StemStore>(dir / "data" / "stem-jobs.json");
    int next_id = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StemJob> changes;                   // guarded by mutex
    std::vector<promote::StemSetRecordV1> promoted; // guarded by mutex
    std::vector<StemJob> failures;                  // guarded by mutex
    std::function<void(const StemJob&)> on_change;
};

} // namespace host_test
