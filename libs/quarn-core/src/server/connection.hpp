#pragma once
// One HTTP connection as the connection loop and the cap on connections both see it: its socket,
// its deadline, and the phase of its exchange, which decides who goes when the cap is hit.
#include "beast.hpp"

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quarn_core::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// Where a connection is in its exchange; what decides which connection goes when the cap is hit.
enum class Phase : std::uint8_t {
    Idle,    // waiting for the first byte of a request
    Head,    // reading a request head
    Body,    // reading a request body
    Running, // a route is answering (never shed: a handler's work is under way)
    Writing, // sending the reply
};

inline std::int64_t ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

// One HTTP connection. Its coroutine and its watchdog run on its event loop, which one thread
// runs: whatever is posted there runs in turn with them.
struct Conn {
    explicit Conn(tcp::socket s)
        : socket(std::move(s)), loop(socket.get_executor()), deadline(loop) {
        deadline.expires_at(Clock::time_point::max());
    }
    tcp::socket socket;
    const asio::any_io_executor loop;
    // On the loop only.
    asio::steady_timer deadline; // never later than `due`; the watchdog catches up
    Clock::time_point due = Clock::time_point::max();
    bool closing = false;
    bool ended = false; // the connection no longer needs its watchdog
    // Written on the loop, read by the accept loop when it picks a connection to shed.
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<std::int64_t> since{ticks(Clock::now())};
    bool shed = false;      // guarded by Server::mutex: picked to go, no longer counted
    bool shed_idle = false; // guarded by Server::mutex: picked while it looked idle
    bool shed_kept = false; // guarded by Server::mutex: shed, but answers its request first
    // Held while the loop closes the socket and while the accept loop looks at its unread
    // bytes: the loop must never look at a descriptor number that may already name another file.
    std::mutex descriptor;
};

inline void enter(Conn& conn, Phase phase) {
    conn.phase.store(phase, std::memory_order_relaxed);
    conn.since.store(ticks(Clock::now()), std::memory_order_relaxed);
}

// A route is answering: such a connection is never shed, so its time is not asked for.
inline void enter_running(Conn& conn) {
    conn.phase.store(Phase::Running, std::memory_order_relaxed);
}

// Idle since its reply was handed to the socket, when there was one (`write_reply` may have
// counted it idle from then already): the peer may have its answer and act before this coroutine
// resumes, and which connection has been idle longest must follow the order the peers saw.
inline void enter_idle(Conn& conn) {
    const Phase was = conn.phase.exchange(Phase::Idle, std::memory_order_relaxed);
    if (was != Phase::Writing && was != Phase::Idle)
        conn.since.store(ticks(Clock::now()), std::memory_order_relaxed);
}

// The current wait on the peer gives up after `limit` (none: no limit). The timer is only ever
// moved earlier: moving it later would wake the watchdog for nothing on every request.
inline void arm(Conn& conn, std::optional<std::chrono::milliseconds> limit) {
    conn.due = limit ? Clock::now() + *limit : Clock::time_point::max();
    if (conn.due < conn.deadline.expiry()) conn.deadline.expires_at(conn.due);
}

// On the connection's loop (or before its coroutine starts); every close of its socket goes
// through here.
inline void close_socket(Conn& conn, tcp::socket::shutdown_type how) {
    std::lock_guard lock(conn.descriptor);
    boost::system::error_code ignored;
    conn.socket.shutdown(how, ignored);
    conn.socket.close(ignored);
}

// Closing (not just cancelling) gives the descriptor back at once; the pending operation ends
// with an error and the connection's coroutine winds down.
inline void drop(Conn& conn) {
    close_socket(conn, tcp::socket::shutdown_both);
}

// Bytes of a request that have reached the socket and that the connection has not read yet. Any
// thread: a connection whose coroutine is behind still counts as having a request under way.
inline bool request_waiting(Conn& conn) {
    std::lock_guard lock(conn.descriptor);
    if (!conn.socket.is_open()) return false;
    int unread = 0;
    return ::ioctl(conn.socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0;
}

// A connection as the accept loop sees it when it picks one to make room.
struct Look {
    Phase phase = Phase::Idle;
    std::int64_t since = 0;
    bool idle = false; // waiting for a request with none of it in the socket
};

// The phase and its time are read under the same lock as the socket's unread bytes. A read of
// the first bytes holds that lock while it passes through the head phase, and leaves the idle
// phase under it before it takes the bytes out: so a connection whose request has arrived never
// looks idle, and one that merely tried a read is not taken for a request under way (which
// would shed an older unfinished head in its place), however the two threads interleave.
inline Look look_at(Conn& conn) {
    std::lock_guard lock(conn.descriptor);
    Look look{conn.phase.load(std::memory_order_relaxed),
              conn.since.load(std::memory_order_relaxed)};
    if (!conn.socket.is_open() || look.phase != Phase::Idle) return look;
    int unread = 0;
    look.idle = !(::ioctl(conn.socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0);
    return look;
}

} // namespace quarn_core::server
