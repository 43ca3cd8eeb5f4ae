#pragma once
// Starting an application's Core beside its main window: a loopback port is reserved first, the
// Core starts on a thread of its own on that listening socket while the window is built, and the
// page is handed the address before the Core serves (connections wait in the socket's queue).
#include "vexlo_shell/app.hpp"
#include "vexlo_shell/runtime.hpp"
#include "vexlo_shell/threads.hpp"

#include "quarn_async/run_sync.hpp"
#include "quarn_json/value.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/fd.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace vexlo_shell::core_start {

struct CoreInfo {
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::string> error;
    friend bool operator==(const CoreInfo&, const CoreInfo&) = default;

    static CoreInfo failed(std::string text) {
        return {std::nullopt, std::nullopt, std::move(text)};
    }
    // {"url":…,"token":…,"error":…}, each a string or null, compact.
    std::string to_json() const;
    quarn_json::Value to_value() const;
};

// 32 bytes of the operating system's secure random source as 64 lowercase hex digits. There is
// no weaker fallback: a failing source ends the process.
std::string new_token();

// A listening TCP socket bound to 127.0.0.1 (owned; closed when dropped).
class Listener {
public:
    Listener() = default;
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd() const noexcept { return fd_.get(); }
    std::uint16_t port() const noexcept { return port_; }
    // Gives up ownership of the socket.
    int release() noexcept { return fd_.release(); }

private:
    quarn_storage::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Binds 127.0.0.1 port 0 (close-on-exec, address reuse) and listens with a queue of 128.
std::expected<Listener, std::error_code> reserve_loopback();

// Runs an asynchronous operation of the process-wide run time to completion from synchronous
// code. On a plain thread it blocks right there; on a run-time thread (where blocking could
// starve the run time) it blocks a fresh scoped thread instead. An exception is raised again in
// the caller.
template <class MakeOperation> auto run_sync(MakeOperation make_operation) {
    using Awaitable = std::invoke_result_t<MakeOperation&>;
    using T = typename quarn_async::detail::RunSyncValue<Awaitable>::type;
    if (!quarn_async::on_runtime_thread())
        return quarn_async::run_sync(runtime::executor(), std::move(make_operation));
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::thread scoped([&] {
        try {
            if constexpr (std::is_void_v<T>) {
                quarn_async::run_sync(runtime::executor(), std::move(make_operation));
            } else {
                value.emplace(
                    quarn_async::run_sync(runtime::executor(), std::move(make_operation)));
            }
        } catch (...) {
            error = std::current_exception();
        }
    });
    scoped.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// One value at most from the Core start thread; a sender released without a value closes it.
template <class T> class ResultChannel {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> value;
        bool closed = false;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() { close(); }
        void send(T value) {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->value.emplace(std::move(value));
            }
            close();
        }
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
            }
            state_->changed.notify_all();
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
    };
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // Waits with no time limit; nullopt when the sender went away without a value.
        std::optional<T> recv() {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock, [&] { return state_->closed; });
            return std::move(state_->value);
        }

    private:
        std::shared_ptr<State> state_;
    };
    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

inline constexpr std::string_view kNoResult = "Core start thread ended without a result";

// The seams of `start_beside` that tests replace: the port reservation and the thread start.
struct StartSeams {
    std::function<std::expected<Listener, std::error_code>()> reserve = &reserve_loopback;
    std::function<std::error_code(const std::string& name, std::function<void()> body)> spawn =
        [](const std::string& name, std::function<void()> body) {
            return threads::spawn_detached(name, std::move(body));
        };
};

// The contract between the shell and an application's Core (static, no run-time dispatch):
//   using Config = …; using Running = …;
//   static std::expected<Running, std::string> start(Config, std::optional<Listener>);
//   static CoreInfo info(const Running&);
//   void keep(Running);
//   void window_built();   // after the window maker returned (start-up marks, prefetches)
template <class W>
concept CoreStart = requires(W& w, typename W::Config c, typename W::Running r,
                             std::optional<Listener> l) {
    {
        W::start(std::move(c), std::move(l))
        } -> std::same_as<std::expected<typename W::Running, std::string>>;
    { W::info(r) } -> std::same_as<CoreInfo>;
    w.keep(std::move(r));
    w.window_built();
};

template <class W> using StartResult = std::expected<typename W::Running, std::string>;

// The job slot: the start job, the reserved listener and the sender, taken once.
template <class W> struct JobSlot {
    std::mutex mutex;
    struct Job {
        typename W::Config config;
        std::optional<Listener> listener;
        typename ResultChannel<StartResult<W>>::Sender sender;
    };
    std::optional<Job> job;
};

// Runs the start job when it is still in the slot; the sender leaves the slot before the start
// runs, so an abnormal end of the start closes the channel.
template <CoreStart W> void run_job(JobSlot<W>& slot) {
    std::lock_guard lock(slot.mutex);
    if (!slot.job) return;
    auto job = std::move(*slot.job);
    slot.job.reset();
    auto sender = std::move(job.sender);
    std::optional<StartResult<W>> result;
    try {
        result.emplace(W::start(std::move(job.config), std::move(job.listener)));
    } catch (...) {
        // An abnormal end of the start: the waiting side sees the channel closed.
        sender.close();
        return;
    }
    sender.send(std::move(*result));
}

template <class W> struct Pending {
    typename ResultChannel<StartResult<W>>::Receiver result_rx;
    CoreInfo given_info;
};

// Reserves the port and starts the job (on its own thread, or at once when either the port or
// the thread cannot be had).
template <CoreStart W>
Pending<W> begin_with(const app::AppDescriptor& app, std::string token, typename W::Config config,
                      const StartSeams& seams) {
    auto [tx, rx] = ResultChannel<StartResult<W>>::make();
    auto reserved = seams.reserve();
    if (!reserved) {
        // No reservation: the Core binds a port itself, before the window; the page is given
        // the Core's own result.
        auto result = W::start(std::move(config), std::nullopt);
        CoreInfo given = result ? W::info(*result) : CoreInfo::failed(result.error());
        tx.send(std::move(result));
        return Pending<W>{std::move(rx), std::move(given)};
    }
    CoreInfo given{"http://127.0.0.1:" + std::to_string(reserved->port()), std::move(token),
                   std::nullopt};
    auto slot = std::make_shared<JobSlot<W>>();
    slot->job.emplace(
        typename JobSlot<W>::Job{std::move(config), std::move(*reserved), std::move(tx)});
    const std::string name = std::string(app.slug) + "-core-start";
    if (auto ec = seams.spawn(name, [slot] { run_job<W>(*slot); })) {
        quarn_log::emit_or_console(quarn_log::Level::Warn, app.slug,
                                   "no thread for Core start; starting it before the window");
        run_job<W>(*slot);
    }
    return Pending<W>{std::move(rx), std::move(given)};
}

// Starts the Core beside the window made by `make_window(given_info)`, waits for the start
// result (no time limit) and hands a running Core to `wiring.keep`. Returns the Core's own
// CoreInfo and the window maker's value.
template <CoreStart W, class MakeWindow>
auto start_beside(const app::AppDescriptor& app, typename W::Config config, std::string token,
                  W& wiring, MakeWindow make_window, const StartSeams& seams = {})
    -> std::pair<CoreInfo, std::invoke_result_t<MakeWindow&, const CoreInfo&>> {
    auto pending = begin_with<W>(app, std::move(token), std::move(config), seams);
    auto window = make_window(static_cast<const CoreInfo&>(pending.given_info));
    wiring.window_built();
    std::optional<StartResult<W>> received = pending.result_rx.recv();
    StartResult<W> result =
        received ? std::move(*received) : StartResult<W>(std::unexpected(std::string(kNoResult)));
    if (!result) return {CoreInfo::failed(std::move(result.error())), std::move(window)};
    CoreInfo own = W::info(*result);
    wiring.keep(std::move(*result));
    return {std::move(own), std::move(window)};
}

} // namespace vexlo_shell::core_start
