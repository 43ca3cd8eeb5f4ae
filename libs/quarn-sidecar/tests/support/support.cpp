#include "quarn_sidecar_test/support.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace quarn_sidecar::testing {

fs::path fake_sidecar() {
    return QUARN_FAKE_SIDECAR;
}
fs::path fake_sidecar_script() {
    return QUARN_FAKE_SIDECAR_SCRIPT;
}
fs::path sidecar_host() {
    return QUARN_SIDECAR_HOST;
}

TestRuntime::TestRuntime()
    : io_(std::make_unique<boost::asio::io_context>()), work_(boost::asio::make_work_guard(*io_)) {
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([this] { io_->run(); });
}

TestRuntime::~TestRuntime() {
    shutdown();
}

void TestRuntime::shutdown() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    quarn_async::wait_blocking_idle();
    io_.reset();
}

timing::Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return start_ + offset_;
}

boost::asio::awaitable<void> ManualClock::sleep(timing::Millis duration) {
    const timing::Instant until = now() + duration;
    {
        std::lock_guard lock(mutex_);
        ++started_;
    }
    changed_.notify_all();
    for (;;) {
        const std::uint64_t seen = moved_.epoch();
        if (now() >= until) co_return;
        auto moved = moved_.wait_after(seen);
        co_await std::move(moved);
    }
}

void ManualClock::advance(timing::Millis by) {
    {
        std::lock_guard lock(mutex_);
        offset_ += by;
    }
    moved_.notify_all();
}

std::size_t ManualClock::sleeps_started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool ManualClock::wait_for_sleeps(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return started_ >= n; });
}

void RecordingLog::event(quarn_log::Level level, std::string_view target, std::string_view message,
                         const quarn_log::Fields& fields) {
    LogEvent e{level, std::string(target), std::string(message), {}};
    for (const auto& [name, value] : fields)
        e.fields[name] = value;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    changed_.notify_all();
}

std::vector<LogEvent> RecordingLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<LogEvent> RecordingLog::with_message(std::string_view message) const {
    std::vector<LogEvent> out;
    for (auto& e : events())
        if (e.message == message) out.push_back(e);
    return out;
}

std::size_t RecordingLog::count(std::string_view message) const {
    return with_message(message).size();
}

bool RecordingLog::wait_for(std::string_view message, std::size_t n,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_)
            if (e.message == message) ++seen;
        return seen >= n;
    });
}

bool RecordingLog::mentions(std::string_view needle) const {
    for (const auto& e : events()) {
        if (e.message.find(needle) != std::string::npos) return true;
        if (quarn_json::to_string(quarn_json::Value(e.fields)).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

FakePack::FakePack(const fs::path& plugins_root, std::string id_, std::string version_,
                   const fs::path& program, std::string bin_)
    : version_dir(plugins_root / id_ / version_), id(std::move(id_)), version(std::move(version_)),
      bin(std::move(bin_)) {
    const fs::path target = version_dir / bin;
    fs::create_directories(target.parent_path());
    fs::create_symlink(program, target);
}

quarn_sdk::sidecar::SidecarManifest FakePack::manifest(std::vector<std::string> args) const {
    quarn_sdk::manifest::ExecutableSpec spec;
    spec.bin = bin;
    if (!args.empty()) spec.args = std::move(args);
    return quarn_sdk::sidecar::SidecarManifest{id, version, "engine", spec};
}

std::optional<gpu_fallback::ComputeRecord> MemoryComputeStore::get(std::string_view id,
                                                                   std::string_view version) {
    std::lock_guard lock(mutex_);
    ++gets_;
    auto it = records_.find(std::string(id) + "@" + std::string(version));
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, std::error_code>
MemoryComputeStore::set(std::string_view id, std::string_view version,
                        const std::optional<gpu_fallback::ComputeRecord>& record) {
    std::lock_guard lock(mutex_);
    ++sets_;
    if (fail_) return std::unexpected(*fail_);
    const std::string key = std::string(id) + "@" + std::string(version);
    if (record)
        records_[key] = *record;
    else
        records_.erase(key);
    return {};
}

std::size_t MemoryComputeStore::gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
}

std::size_t MemoryComputeStore::sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
}

void MemoryComputeStore::fail_sets(std::optional<std::error_code> error) {
    std::lock_guard lock(mutex_);
    fail_ = error;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

quarn_json::Value read_json(const fs::path& path) {
    auto parsed = quarn_json::parse(read_text(path), {quarn_json::DuplicateKeys::LastWins});
    return parsed ? *parsed : quarn_json::Value();
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

supervisor::SupervisorConfig test_config(const fs::path& plugins_root,
                                         std::optional<fs::path> log_dir,
                                         boost::asio::any_io_executor executor,
                                         std::shared_ptr<RecordingLog> log,
                                         std::shared_ptr<timing::Timing> timing) {
    supervisor::SupervisorConfig config;
    config.spawn_env.plugins_root = plugins_root;
    config.spawn_env.log_dir = std::move(log_dir);
    config.spawn_env.thread_count = [] { return 1u; };
    config.spawn_env.stderr_observers = std::make_shared<stderr_observer::StderrObserverSlot>();
    config.platform = quarn_sdk::platform::HostPlatform("linux", "x64");
    config.runtime.executor = std::move(executor);
    config.runtime.timing = std::move(timing);
    config.runtime.log = log::Log(std::move(log));
    return config;
}

} // namespace quarn_sidecar::testing

namespace quarn_sidecar::spawn {
void PrintTo(const ChildExit& exit, std::ostream* out) {
    *out << "{code=" << js(exit.code) << " signal=" << js(exit.signal) << "}";
}
} // namespace quarn_sidecar::spawn
