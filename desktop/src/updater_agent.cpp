#include "quarn_desktop_lib/updater_agent.hpp"

#include "quarn_async/run_sync.hpp"
#include "quarn_core/tracing.hpp"

#include <thread>

namespace quarn_desktop_lib::updater_agent {

namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::updater_agent";

class SteadyClock final : public Clock {
public:
    std::uint64_t now_ms() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start_)
                                              .count());
    }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace

std::shared_ptr<Clock> steady_clock() {
    return std::make_shared<SteadyClock>();
}

Agent::Agent(Config config) : config_(std::move(config)), store_(config_.profile_dir) {}

std::optional<std::string> Agent::unavailable() const {
    if (updater::trimmed_base(config_.feed_base).empty()) return std::string(updater::kNoFeed);
    if (!config_.release_key) return std::string(updater::kNoKey);
    return std::nullopt;
}

bool Agent::automatic_on() const {
    return store_.automatic().value_or(false);
}

std::optional<Agent::UpdateStatus> Agent::status() {
    {
        std::lock_guard lock(status_mutex_);
        if (status_) return status_;
    }
    // Nothing published yet: a check is coming only when updates can and may run.
    if (!unavailable() && automatic_on()) return std::nullopt;
    return UpdateStatus::current();
}

boost::asio::awaitable<std::expected<void, std::string>> Agent::check_now() {
    if (auto reason = unavailable()) co_return std::unexpected(std::move(*reason));
    if (!automatic_on()) co_return std::unexpected(std::string(kAutomaticOff));
    // One check at a time; a second caller does not wait for the first.
    if (busy_.exchange(true)) co_return std::expected<void, std::string>{};
    struct Clear {
        std::atomic<bool>& flag;
        ~Clear() { flag = false; }
    } clear{busy_};
    co_await run();
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> Agent::run() {
    {
        std::lock_guard lock(last_mutex_);
        last_check_ = config_.clock->now_ms();
    }
    publish(UpdateStatus::checking());
    updater::CheckInputs in;
    in.feed_base = config_.feed_base;
    in.running_version = config_.running_version;
    in.release_key = config_.release_key;
    in.staging = config_.staging;
    in.fetcher = config_.fetcher;
    in.progress = [this](const UpdateStatus& s) { publish(s); };
    auto checking = updater::check_and_stage(std::move(in));
    updater::Outcome outcome = co_await std::move(checking);
    quarn_core::tracing::info(kTarget, "wevo updater: " + updater::printed(outcome));
    struct Final {
        Agent& agent;
        UpdateStatus operator()(const updater::Disabled& d) {
            return UpdateStatus::error(d.reason);
        }
        UpdateStatus operator()(const updater::Current&) { return UpdateStatus::current(); }
        UpdateStatus operator()(const updater::Pending& p) {
            return UpdateStatus::pending(p.version);
        }
        UpdateStatus operator()(const updater::Staged& s) {
            if (agent.config_.seam) agent.config_.seam->record({s.version, s.path, s.approval});
            return UpdateStatus::ready(s.version);
        }
        UpdateStatus operator()(const updater::Refused& r) {
            return UpdateStatus::error(r.message);
        }
    };
    publish(std::visit(Final{*this}, outcome));
}

boost::asio::awaitable<void> Agent::check_if_due() {
    std::optional<std::uint64_t> last;
    {
        std::lock_guard lock(last_mutex_);
        last = last_check_;
    }
    if (last && config_.clock->now_ms() - *last < static_cast<std::uint64_t>(kInterval.count()))
        co_return;
    (void)co_await check_now();
}

void Agent::publish(const UpdateStatus& status) {
    {
        std::lock_guard lock(status_mutex_);
        status_ = status;
    }
    std::lock_guard lock(listeners_mutex_);
    for (const auto& listener : listeners_)
        listener(status);
}

Agent::Settings Agent::settings() {
    Settings s;
    auto reason = unavailable();
    s.available = !reason;
    s.automatic = !reason && automatic_on();
    s.reason = std::move(reason);
    return s;
}

std::expected<Agent::Settings, std::string> Agent::set_automatic(bool automatic) {
    if (auto reason = unavailable()) return std::unexpected(std::move(*reason));
    if (auto stored = store_.set_automatic(automatic); !stored)
        return std::unexpected("saving update settings: " + stored.error().message());
    return settings();
}

std::uint64_t Agent::subscribe(std::function<void(const UpdateStatus&)> callback) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(callback));
    return listeners_.size();
}

void Agent::drop_listeners() {
    std::vector<std::function<void(const UpdateStatus&)>> gone;
    {
        std::lock_guard lock(listeners_mutex_);
        gone.swap(listeners_);
    }
}

void Agent::run_schedule(boost::asio::any_io_executor executor, std::function<bool()> focused,
                         std::function<bool()> keep_going) {
    (void)quarn_async::run_sync(executor, [this] { return check_now(); });
    for (;;) {
        config_.clock->sleep_for(kInterval);
        if (keep_going && !keep_going()) return;
        if (focused && focused())
            quarn_async::run_sync(executor, [this] { return check_if_due(); });
    }
}

} // namespace quarn_desktop_lib::updater_agent
