#pragma once
// Error-output observers: a factory installed by the Core may give, per plug-in id, a callable
// that sees each line a sidecar writes to its error stream, on a thread of its own so that a
// slow observer never slows the sidecar's output pumps.
#include "quarn_sidecar/log.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quarn_sidecar::stderr_observer {

// Called with each line, in order, on the observer thread.
using LineObserver = std::function<void(const std::string& line)>;
// Given a plug-in id, the observer for its sidecar, or none.
using ObserverFactory = std::function<std::optional<LineObserver>(std::string_view plugin_id)>;

// Holds at most one factory; shared by the Core host (which installs it) and every launch.
class StderrObserverSlot {
public:
    // Replaces the factory (an empty function removes it).
    void install(ObserverFactory factory);
    // The factory's observer for the id; none when no factory is installed or it gives none.
    // The factory runs after the slot's lock is released.
    std::optional<LineObserver> observer_for(std::string_view plugin_id) const;

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const ObserverFactory> factory_;
};

inline constexpr std::size_t kLineCapacity = 1024;

// The sending end of one sidecar's line channel, with the partial line not yet ended by a line
// feed. Lines that do not fit (1024 pending) are dropped; the sender never waits.
class LineFeed {
public:
    // Starts the observer thread "stderr-observer-" + the id; none (after a warning "stderr
    // observer thread not started") when the thread cannot be started.
    static std::optional<LineFeed> start(std::string_view plugin_id, LineObserver observer,
                                         const log::Log& log = {});

    LineFeed(LineFeed&&) noexcept = default;
    LineFeed& operator=(LineFeed&&) noexcept;
    LineFeed(const LineFeed&) = delete;
    LineFeed& operator=(const LineFeed&) = delete;
    // Dropping a feed ends the channel as `finish` does, without sending the partial line.
    ~LineFeed();

    // Sends every line that the bytes complete; the rest waits for the next push.
    void push(std::string_view bytes);
    // Offers the buffered bytes as one line (one trailing carriage return removed, invalid
    // UTF-8 replaced) and empties the buffer.
    void send();
    // Sends what is buffered as a last line, then closes the channel; the observer thread ends
    // once it has drained it.
    void finish() &&;

    struct Channel;

private:
    explicit LineFeed(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    void close();

    std::shared_ptr<Channel> channel_;
    std::string partial_;
};

} // namespace quarn_sidecar::stderr_observer
