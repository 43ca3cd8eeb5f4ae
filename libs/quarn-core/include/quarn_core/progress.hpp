#pragma once
// Coalesces the progress reports of one long job to about ten a second, so a download that
// reports every chunk does not flood the event stream: a report passes when it is the first,
// when it begins a new stage (another file), when it ends one, or when the last report that
// passed is at least one interval old. The last report of each stage always passes, so a
// finished stage never shows a stale figure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quarn_core::progress {

class Throttle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kInterval{100};

    explicit Throttle(Clock clock = &std::chrono::steady_clock::now,
                      std::chrono::milliseconds interval = kInterval)
        : clock_(std::move(clock)), interval_(interval) {}

    // True when a report of `stage` (ending it when `stage_done`) should be published now.
    bool admit(std::uint64_t stage, bool stage_done);

private:
    Clock clock_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::optional<std::uint64_t> stage_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace quarn_core::progress
