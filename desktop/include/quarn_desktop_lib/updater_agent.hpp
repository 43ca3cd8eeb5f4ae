#pragma once
// The shell's update agent: one check at start and then every six hours while a window has the
// focus, the latest status with its listeners, and the automatic-updates setting. It is the
// Core's ShellUpdates; the Core republishes its statuses.
#include "quarn_desktop_lib/updater.hpp"
#include "quarn_desktop_lib/updater_install.hpp"

#include "quarn_storage/update_settings.hpp"
#include "quarn_trust/shell_updates.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_desktop_lib::updater_agent {

inline constexpr std::chrono::milliseconds kInterval{21'600'000}; // six hours
inline constexpr std::string_view kAutomaticOff = "Automatic updates are off in Settings";

// Monotonic milliseconds since the agent was made, and the schedule's sleep.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t now_ms() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<Clock> steady_clock();

struct Config {
    std::string feed_base;
    std::string running_version;
    std::filesystem::path staging;
    std::filesystem::path profile_dir; // holds "update-settings.json"
    std::optional<std::string> release_key;
    std::shared_ptr<quarn_trust::fetch::Fetcher> fetcher;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<updater_install::Seam> seam; // may be none
};

class Agent final : public quarn_trust::shell_updates::ShellUpdates {
public:
    using UpdateStatus = quarn_trust::updater::UpdateStatus;
    using Settings = quarn_contract::contract::UpdateSettings;

    explicit Agent(Config config);

    std::optional<UpdateStatus> status() override;
    boost::asio::awaitable<std::expected<void, std::string>> check_now() override;
    Settings settings() override;
    std::expected<Settings, std::string> set_automatic(bool automatic) override;
    std::uint64_t subscribe(std::function<void(const UpdateStatus&)> callback) override;
    // The Core that subscribed has stopped: its callbacks hold its event bus, which must not
    // outlive the run time (the agent itself lives as long as the process).
    void drop_listeners();

    // The scheduled check: skipped when a check started within the last six hours.
    boost::asio::awaitable<void> check_if_due();
    void publish(const UpdateStatus& status);

    // The agent thread's work on `executor`: the first check, then forever a six-hour sleep and,
    // when `focused` says a window has the input focus, the due check. Returns only when
    // `keep_going` (checked after every sleep) says so, which only tests do.
    void run_schedule(boost::asio::any_io_executor executor, std::function<bool()> focused,
                      std::function<bool()> keep_going = {});

private:
    std::optional<std::string> unavailable() const;
    bool automatic_on() const;
    boost::asio::awaitable<void> run();

    Config config_;
    quarn_storage::update_settings::UpdateSettingsStore store_;
    std::mutex last_mutex_;
    std::optional<std::uint64_t> last_check_;
    std::mutex status_mutex_;
    std::optional<UpdateStatus> status_;
    std::mutex listeners_mutex_;
    std::vector<std::function<void(const UpdateStatus&)>> listeners_;
    std::atomic<bool> busy_{false};
};

} // namespace quarn_desktop_lib::updater_agent
