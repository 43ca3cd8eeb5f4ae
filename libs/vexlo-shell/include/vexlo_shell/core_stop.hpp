#pragma once
// Exit steps with a time limit: each step runs on a thread of its own and is waited for at most
// its limit; a step that does not finish in time is reported and left behind.
#include "vexlo_shell/app.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace vexlo_shell::core_stop {

// A one-shot asynchronous task that owns what it shuts down.
using Work = std::move_only_function<boost::asio::awaitable<void>()>;

struct Limit {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    std::chrono::nanoseconds duration() const {
        return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
    }
    std::uint64_t millis() const { return seconds * 1000 + nanos / 1'000'000; }
};

using Spawn = std::function<std::error_code(const std::string& name, std::function<void()> body)>;

// Runs `work` on a thread named slug + "-exit-" + step, driven on the process-wide run time.
// True when it completed within the limit. A time-out, or a work that ended abnormally, writes
// "<slug>: exit: <step> timed out after <ms> ms; exiting without it"; no thread writes
// "<slug>: exit: <step> not run (no thread: <error>)". The thread is never joined.
bool bounded(const app::AppDescriptor& app, std::string_view step, Limit limit, Work work);
bool bounded_with(const app::AppDescriptor& app, std::string_view step, Limit limit, Work work,
                  const Spawn& spawn);

// "<slug>: exit: <text>" on standard error and an info event "exit".
void mark(const app::AppDescriptor& app, std::string_view text);

} // namespace vexlo_shell::core_stop
