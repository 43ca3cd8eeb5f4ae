#pragma once
// The Core's engine side: built at Core start, booted once after the first page load, shut down
// at exit. Boot and shutdown share a stop flag: once the shutdown has begun, the boot starts
// nothing more, and the shutdown waits for a boot under way to notice before it stops things.
//
// The desktop program:
//   auto rt = co_await EngineRuntime::build(std::move(options), bus);   // at Core start
//   co_spawn(exec, rt->boot(), detached);                               // after the first page
//   rt->shutdown_within(std::chrono::seconds(5));                       // at exit, plain thread
#include "quarn_core/host/core_host.hpp"

#include "quarn_async/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>

namespace quarn_core::host::process {

inline constexpr std::chrono::seconds kSweepInterval{15};
inline constexpr std::string_view kTrainingResumeFailed = "training upload resume failed";

class EngineRuntime : public std::enable_shared_from_this<EngineRuntime> {
    struct Private {};

public:
    EngineRuntime(Private, std::shared_ptr<CoreHost> host,
                  std::shared_ptr<wiring::host::QueueHost> queue);

    // Builds the host, sweeps "engine-staging", builds the queue host and fills the slots that
    // can be filled now. Must run on the run time whose executor it is given.
    static std::expected<std::shared_ptr<EngineRuntime>, HostError>
    build(options::HostOptions options, quarn_core::events::EventBus bus,
          boost::asio::any_io_executor executor);

    const std::shared_ptr<CoreHost>& host() const noexcept { return host_; }
    const std::shared_ptr<wiring::host::QueueHost>& queue() const noexcept { return queue_; }

    // Sibling link, installed sidecars, runtime ready, queue ready, training uploads, processor
    // host, stem host; in that order, once per runtime. Each failure is logged; a queue that
    // cannot be made ready ends the boot.
    boost::asio::awaitable<void> boot();
    // Sibling link, generation queue, then sidecars and track analysis at once.
    boost::asio::awaitable<void> shutdown();
    // For the desktop's exit on a plain thread: runs the shutdown on the run time and waits at
    // most `limit`; then kills whatever sidecar is still there. True when the shutdown finished.
    bool shutdown_within(std::chrono::milliseconds limit);

    bool stopping() const noexcept { return stop_->load(); }

    // The boot's steps, also callable on their own.
    boost::asio::awaitable<std::expected<void, std::string>> start_sibling_link();
    boost::asio::awaitable<void> resume_training();
    boost::asio::awaitable<void> initialize_processors();
    boost::asio::awaitable<void> initialize_stems();

private:
    boost::asio::awaitable<void> stop_sibling_link();
    boost::asio::awaitable<void> stop_sidecars_and_analysis();

    std::shared_ptr<CoreHost> host_;
    std::shared_ptr<wiring::host::QueueHost> queue_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> boot_claimed_{false};
    std::atomic<bool> shutdown_claimed_{false};
    // Held by the boot while it runs; the shutdown takes it after raising the stop flag.
    quarn_async::AsyncMutex boot_running_;
};

// Removes every entry of "engine-staging" except those named "engine-actions-probe…"; logs one
// line per removed path and per failure.
void sweep_stale_staging(const fs::path& staging, const quarn_sidecar::log::Log& log);

} // namespace quarn_core::host::process
