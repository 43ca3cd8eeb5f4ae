#include "quarn_host_test/support.hpp"

#include "quarn_core/host/queue_rules.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>

namespace quarn_core::host::testing {

using quarn_contract::generation_queue::QueueDocument;

void Calls::add(std::string call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    added_.notify_all();
}
std::vector<std::string> Calls::all() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::size_t Calls::count(std::string_view call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}
bool Calls::wait_for(std::string_view call, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
}
std::size_t Calls::index(std::string_view call) const {
    std::lock_guard lock(mutex_);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    return it == calls_.end() ? std::string::npos : static_cast<std::size_t>(it - calls_.begin());
}

void install_pack(const fs::path& plugins_root, const PackSpec& p) {
    const auto version_dir = plugins_root / p.id / p.version;
    fs::create_directories(version_dir / "bin");
    std::string m = R"({"id":")" + p.id + R"(","name":"Pack","version":")" + p.version +
                    R"(","kind":")" + p.kind + R"(","hostMinVersion":")" + p.host_min +
                    R"(","platforms":["linux"],"capabilities":[],"assets":[],"license":"MIT",)"
                    R"("author":{"name":"A"})";
    if (p.executable) {
        m += R"(,"executable":{"bin":"bin/fake")";
        if (!p.args.empty()) {
            m += R"(,"args":[)";
            for (std::size_t i = 0; i < p.args.size(); ++i)
                m += (i ? "," : "") + quarn_json::to_text(p.args[i]);
            m += "]";
        }
        m += "}";
        fs::create_symlink(fake_sidecar(), version_dir / "bin" / "fake");
    }
    if (p.protocol)
        m += R"(,"engine":{"protocolVersion":)" + std::to_string(*p.protocol) +
             R"(,"descriptorAsset":"engine.json","execution":"local-sidecar"})";
    m += "}";
    std::ofstream(version_dir / "manifest.json") << m;
    if (p.activate) std::ofstream(plugins_root / p.id / "current.txt") << p.version << "\n";
}

// ---- Queue ---------------------------------------------------------------------------------

void FakeQueue::mark_runtime_ready() {
    calls_->add("queue.runtime_ready");
    if (on_runtime_ready) on_runtime_ready();
    runtime_ready_ = true;
}

boost::asio::awaitable<std::expected<void, std::string>> FakeQueue::ready() {
    ++ready_calls;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; !runtime_ready_ && i < 2000; ++i) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (!runtime_ready_) co_return std::unexpected(std::string("runtime never became ready"));
    calls_->add("queue.ready");
    if (fail_ready) co_return std::unexpected(*fail_ready);
    std::lock_guard lock(mutex_);
    if (!doc_) {
        std::ifstream in(file());
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), {});
            auto doc = quarn_json::from_text<QueueDocument>(text);
            if (!doc) co_return std::unexpected(doc.error().display());
            doc_ = std::move(*doc);
        } else {
            doc_ = QueueDocument{};
        }
    }
    co_return std::expected<void, std::string>{};
}

std::optional<QueueDocument> FakeQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return doc_;
}

namespace {
class CountedLease final : public quarn_plugins::lifecycle::MutationLease {
public:
    explicit CountedLease(std::atomic<int>& n) : n_(n) { ++n_; }
    ~CountedLease() override { --n_; }

private:
    std::atomic<int>& n_;
};
} // namespace

boost::asio::awaitable<std::expected<wiring::host::Lease, std::string>>
FakeQueue::admission_hold(wiring::host::RefusalRule refusal) {
    std::lock_guard lock(mutex_);
    if (auto why = refusal(doc_ ? *doc_ : QueueDocument{}, take_running))
        co_return std::unexpected(*why);
    co_return std::make_unique<CountedLease>(holds);
}

boost::asio::awaitable<std::expected<void, std::string>> FakeQueue::shutdown() {
    calls_->add("queue.shutdown");
    const bool running_at_start = take_running;
    std::lock_guard lock(mutex_);
    if (!doc_) co_return std::expected<void, std::string>{};
    auto interrupted = queue_rules::mark_unfinished(*doc_, running_at_start, 1700000000000);
    auto written =
        quarn_storage::atomic::blocking::write_atomic_blocking(file(), quarn_json::to_text(*doc_));
    if (!written) co_return std::unexpected(written.error().message());
    if (interrupted && doc_->entries[*interrupted].job_id) ++cancels;
    take_running = false;
    co_return std::expected<void, std::string>{};
}

std::optional<std::string> FakeQueue::active_engine_id() const {
    return active_engine;
}

// ---- Sibling, training, processors, stems, analysis ----------------------------------------

boost::asio::awaitable<void> FakeLink::stop() {
    calls_->add("sibling.stop");
    co_return;
}

boost::asio::awaitable<std::expected<std::unique_ptr<vexlo::RunningLink>, std::string>>
FakeSibling::start_link() {
    calls_->add("sibling.start");
    if (fail) co_return std::unexpected(*fail);
    co_return std::make_unique<FakeLink>(calls_);
}

options::TrainingFactory TrainingBuilder::factory() {
    auto made = training::service_factory(parts);
    return [this, made](const std::shared_ptr<CoreHost>& host,
                        const std::shared_ptr<wiring::host::QueueHost>& queue,
                        quarn_core::events::EventBus bus) {
        calls_->add("training.build");
        built = made(host, queue, std::move(bus));
        return built;
    };
}

boost::asio::awaitable<std::expected<std::shared_ptr<seams::ProcessorHost>, std::string>>
FakeProcessors::initialize(fs::path, bool first) {
    calls_->add("processors.initialize");
    first_start = first;
    if (fail) co_return std::unexpected(*fail);
    co_return std::shared_ptr<seams::ProcessorHost>(self.lock());
}
std::optional<std::string> FakeProcessors::mark_changing(std::string_view id) {
    marked.emplace_back(id);
    return running_job;
}
void FakeProcessors::unmark(std::string_view id) {
    std::erase(marked, std::string(id));
}
boost::asio::awaitable<void> FakeProcessors::cancel(std::string pack, std::string job) {
    calls_->add("processors.cancel " + pack + " " + job);
    co_return;
}

boost::asio::awaitable<std::expected<void, std::string>>
FakeProcessors::schedule_analysis(std::string track) {
    calls_->add("processors.schedule " + track);
    if (broken) co_return std::unexpected(std::string("processor store was not loaded"));
    co_return std::expected<void, std::string>{};
}
boost::asio::awaitable<void> FakeProcessors::cancel_track(std::string track) {
    calls_->add("processors.cancel-track " + track);
    co_return;
}
std::expected<std::optional<seams::ProcessorHost::DetectedTrackFacts>, std::string>
FakeProcessors::detected_facts_for_track(std::string_view track) {
    if (broken) return std::unexpected(std::string("processor store was not loaded"));
    auto it = facts.find(std::string(track));
    if (it == facts.end()) return std::nullopt;
    return it->second;
}
std::expected<std::map<std::string, seams::ProcessorHost::DetectedTrackFacts>, std::string>
FakeProcessors::detected_facts_by_track() {
    if (broken) return std::unexpected(std::string("processor store was not loaded"));
    return facts;
}
std::expected<std::vector<seams::ProcessorHost::ProcessorResultRecord>, std::string>
FakeProcessors::results(std::string_view track) {
    if (broken) return std::unexpected(std::string("processor store was not loaded"));
    auto it = stored_results.find(std::string(track));
    if (it == stored_results.end()) return std::vector<ProcessorResultRecord>{};
    return it->second;
}
std::expected<std::vector<seams::ProcessorHost::ProcessorJobView>, std::string>
FakeProcessors::jobs() {
    if (broken) return std::unexpected(std::string("processor store was not loaded"));
    return stored_jobs;
}

std::expected<quarn_contract::processors::ProcessorSettings, std::string>
FakeProcessors::settings() const {
    if (broken) return std::unexpected(std::string("processor store was not loaded"));
    return stored_settings;
}

std::expected<std::vector<quarn_contract::processors::ProcessorBenchmarkView>, std::string>
FakeProcessors::benchmarks() {
    if (broken) return std::unexpected(std::string("processor store was not loaded"));
    return stored_benchmarks;
}

boost::asio::awaitable<std::expected<bool, std::string>>
FakeProcessors::export_benchmark(std::string benchmark_id,
                                 std::shared_ptr<const quarn_processors::host::HostSaveDialog>) {
    calls_->add("processors.export_benchmark " + benchmark_id);
    if (broken) co_return std::unexpected(std::string("processor store was not loaded"));
    co_return false;
}

boost::asio::awaitable<std::shared_ptr<seams::StemService>> FakeStems::initialize(fs::path) {
    calls_->add("stems.initialize");
    co_return std::shared_ptr<seams::StemService>(self.lock());
}
void FakeStems::mark_changing(std::string_view id) {
    std::lock_guard lock(mutex_);
    marked.emplace_back(id);
}
void FakeStems::unmark(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase(marked, std::string(id));
}
bool FakeStems::job_running_on(std::string_view) const {
    auto& n = const_cast<std::atomic<int>&>(busy_polls);
    if (n.load() <= 0) return false;
    --n;
    return true;
}

boost::asio::awaitable<void> FakeStems::cancel_track_stem_work(std::string track) {
    calls_->add("stems.cancel-track " + track);
    co_return;
}
boost::asio::awaitable<std::expected<quarn_contract::stems::TrackStemsView, std::string>>
FakeStems::track_stems(std::string track) {
    calls_->add("stems.track " + track);
    if (failing.contains(track)) co_return std::unexpected(std::string("stems unreadable"));
    quarn_contract::stems::TrackStemsView view;
    if (auto it = sets.find(track); it != sets.end()) view.sets.resize(it->second);
    co_return view;
}

boost::asio::awaitable<std::expected<fs::path, std::string>>
FakeStems::resolve_file(std::string track, std::string set, std::string role) {
    calls_->add("stems.resolve " + track + "/" + set + "/" + role);
    if (role != "vocals" && role != "drums" && role != "bass" && role != "other")
        co_return std::unexpected(std::string("unknown stem"));
    std::lock_guard lock(mutex_);
    if (auto it = files.find(track + "/" + set + "/" + role); it != files.end())
        co_return it->second;
    co_return std::unexpected(std::string("stem is unavailable"));
}

boost::asio::awaitable<seams::TrackAnalysisService::Outcome>
FakeAnalysis::ensure(quarn_library::store::TrackRecord record) {
    calls_->add("analysis.ensure " + record.id);
    co_return std::unexpected(std::string("not analysed in tests"));
}
void FakeAnalysis::schedule(quarn_library::store::TrackRecord record, FollowUp) {
    calls_->add("analysis.schedule " + record.id);
}
boost::asio::awaitable<void> FakeAnalysis::cancel_jobs(std::string id) {
    calls_->add("analysis.cancel " + id);
    co_return;
}

boost::asio::awaitable<void> FakeAnalysis::shutdown() {
    calls_->add("analysis.shutdown");
    co_return;
}

// ---- Fixture -------------------------------------------------------------------------------

HostFixture::HostFixture() {
    for (const char* name : {"QUARN_DATA_DIR", "QUARN_PLUGINS_DIR", "QUARN_ADAPTERS_DIR",
                             "QUARN_TRACKS_DIR", "QUARN_CATALOG_BASE"})
        ::unsetenv(name);
    fs::create_directories(data());
    queue = std::make_shared<FakeQueue>(data(), calls);
    processors->self = processors;
    stems->self = stems;
}

HostFixture::~HostFixture() {
    for (const auto& r : runtimes)
        rt.sync([r] { return r->shutdown(); });
    for (const auto& h : hosts)
        stop_host(h);
    rt.shutdown();
}

void HostFixture::stop_host(const std::shared_ptr<CoreHost>& host) {
    rt.sync([host] { return host->stop_all(); });
}

std::weak_ptr<CoreHost>
HostFixture::boot_and_drop(options::HostOptions o,
                           const std::function<void(process::EngineRuntime&)>& bind,
                           const std::function<bool(CoreHost&)>& started) {
    std::weak_ptr<CoreHost> host;
    auto made =
        process::EngineRuntime::build(std::move(o), quarn_core::events::EventBus(), rt.executor());
    EXPECT_OK(made);
    if (!made) return host;
    auto runtime = *made;
    bind(*runtime);
    rt.sync([runtime] { return runtime->boot(); });
    EXPECT_TRUE(started(*runtime->host()));
    host = runtime->host();
    rt.sync([runtime] { return runtime->shutdown(); });
    queue.reset();
    return host;
}

options::HostOptions HostFixture::options(bool with_services) {
    options::HostOptions o;
    o.data_dir = data();
    o.identity = options::ShellIdentity{"1.0.0", true};
    o.log = quarn_sidecar::log::Log(log);
    if (with_services) {
        o.vexlo = sibling;
        auto q = queue;
        o.services.queue = [q](const fs::path&, wiring::host::EngineSeams seams,
                               boost::asio::any_io_executor, quarn_core::events::EventBus) {
            q->seams = std::move(seams);
            return q;
        };
        o.services.training = training->factory();
        o.services.processors = processors;
        o.services.stems = stems;
        o.services.track_analysis = analysis;
    }
    return o;
}

std::shared_ptr<CoreHost> HostFixture::make_host(bool with_services) {
    auto made = CoreHost::create(options(with_services), rt.executor());
    EXPECT_OK(made);
    hosts.push_back(*made);
    return *made;
}

std::shared_ptr<process::EngineRuntime> HostFixture::make_runtime(bool with_services) {
    auto made = process::EngineRuntime::build(options(with_services),
                                              quarn_core::events::EventBus(), rt.executor());
    EXPECT_OK(made);
    hosts.push_back((*made)->host());
    runtimes.push_back(*made);
    return *made;
}

} // namespace quarn_core::host::testing
