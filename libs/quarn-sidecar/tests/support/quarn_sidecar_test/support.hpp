#pragma once
// Shared pieces of the sidecar tests: a multi-threaded run time, a recording log, temporary
// plug-in roots holding the fake sidecar program, and bounded waits.
#include "quarn_sidecar/log.hpp"
#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar/timing.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/run_sync.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn_sidecar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Paths of the test programs, given by the build.
fs::path fake_sidecar();
fs::path fake_sidecar_script();
fs::path sidecar_host();

// How a sidecar's launch fails when another process took the port the host had found free, before
// the fake sidecar could listen on it (it exits with code 98 then), in every launch the host made.
inline constexpr std::string_view kPortTaken =
    "sidecar exited before healthy (code=98 signal=null)";

// An io_context run by two threads. Stopping it follows the shutdown order the async
// primitives need: stop, join, wait for the blocking pool, then destroy.
class TestRuntime {
public:
    TestRuntime();
    ~TestRuntime();
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    boost::asio::any_io_executor executor() { return io_->get_executor(); }
    void shutdown();

    // Runs an awaitable-returning callable on the run time and blocks until it has finished.
    template <class Make> auto sync(Make make) {
        return quarn_async::run_sync(io_->get_executor(), std::move(make));
    }

private:
    std::unique_ptr<boost::asio::io_context> io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Time that moves only when the test moves it: no sleep ends by real time passing, only by
// `advance`. For waits whose every step must be driven by hand (probe spacing, deadlines,
// the crash window at its exact edge).
class ManualClock final : public timing::Timing {
public:
    timing::Instant now() const override;
    boost::asio::awaitable<void> sleep(timing::Millis duration) override;

    void advance(timing::Millis by);
    // Sleeps begun so far (ended or not).
    std::size_t sleeps_started() const;
    // Blocks the calling (plain) thread until `n` sleeps have begun, at most `limit` of real time.
    bool wait_for_sleeps(std::size_t n, std::chrono::milliseconds limit = 10s) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    const timing::Instant start_ = timing::Clock::now();
    timing::Clock::duration offset_{}; // guarded by mutex_
    std::size_t started_ = 0;          // guarded by mutex_
    quarn_async::Notify moved_;
};

struct LogEvent {
    quarn_log::Level level;
    std::string target;
    std::string message;
    quarn_json::Object fields;
};

class RecordingLog final : public quarn_log::Sink {
public:
    void event(quarn_log::Level level, std::string_view target, std::string_view message,
               const quarn_log::Fields& fields) override;

    std::vector<LogEvent> events() const;
    std::vector<LogEvent> with_message(std::string_view message) const;
    std::size_t count(std::string_view message) const;
    // Waits (real time, at most `limit`) until `count(message) >= n`.
    bool wait_for(std::string_view message, std::size_t n = 1,
                  std::chrono::milliseconds limit = 10s) const;
    // True when any recorded event's text (message or fields) holds `needle`.
    bool mentions(std::string_view needle) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LogEvent> events_;
};

using quarn_test::TempDir;

// A plug-in root in which one pack version's "bin/fake" is the fake sidecar program.
struct FakePack {
    FakePack(const fs::path& plugins_root, std::string id, std::string version,
             const fs::path& program = fake_sidecar(), std::string bin = "bin/fake");

    quarn_sdk::sidecar::SidecarManifest manifest(std::vector<std::string> args = {}) const;
    fs::path version_dir;
    std::string id;
    std::string version;
    std::string bin;
};

// A compute record store in memory that counts its calls.
class MemoryComputeStore final : public gpu_fallback::ComputeStore {
public:
    std::optional<gpu_fallback::ComputeRecord> get(std::string_view id,
                                                   std::string_view version) override;
    std::expected<void, std::error_code>
    set(std::string_view id, std::string_view version,
        const std::optional<gpu_fallback::ComputeRecord>& record) override;

    std::size_t gets() const;
    std::size_t sets() const;
    // Later sets fail with this error (none: they succeed).
    void fail_sets(std::optional<std::error_code> error);

private:
    mutable std::mutex mutex_;
    std::map<std::string, gpu_fallback::ComputeRecord> records_;
    std::size_t gets_ = 0;
    std::size_t sets_ = 0;
    std::optional<std::error_code> fail_;
};

using quarn_test::eventually;

using quarn_test::process_gone;

std::string read_text(const fs::path& path);
quarn_json::Value read_json(const fs::path& path);
// Non-empty lines of a file.
std::vector<std::string> read_lines(const fs::path& path);

// A supervisor configuration for tests: the given root, a log folder under `logs`, one thread,
// no GPU fallback record, the recording log and the given timing.
supervisor::SupervisorConfig
test_config(const fs::path& plugins_root, std::optional<fs::path> log_dir,
            boost::asio::any_io_executor executor, std::shared_ptr<RecordingLog> log,
            std::shared_ptr<timing::Timing> timing = timing::system_timing());

} // namespace quarn_sidecar::testing

namespace quarn_sidecar::spawn {
void PrintTo(const ChildExit& exit, std::ostream* out);
}
