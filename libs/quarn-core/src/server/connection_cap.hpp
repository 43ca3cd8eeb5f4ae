#pragma once
// What the server task and its connections share: the set of open connections and the cap on
// them (an older connection makes room for a new one, or the new one is turned away), the
// descriptor held in reserve for shedding waiting clients when descriptors run out, and the
// shutdown of both.
#include "connection.hpp"
#include "events_ws.hpp"
#include "internal.hpp"
#include "loops.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_storage/fd.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace quarn_core::server {

// What the server task and its connections share.
struct Server : std::enable_shared_from_this<Server> {
    Server(tcp::acceptor a, Router r);
    ~Server();

    tcp::acceptor acceptor;
    Router router;
    Loops& loops; // of the run time the acceptor is on

    // The event loop for the next connection.
    asio::any_io_executor next_loop() { return loops.next(router.state.limits.threads); }
    quarn_storage::UniqueFd reserve; // accept strand only

    std::mutex mutex;
    std::unordered_set<std::shared_ptr<Conn>> conns; // guarded
    std::size_t open = 0;                            // guarded: conns not shed
    // Guarded: shed conns whose loop has not yet closed them, or not yet seen that they must go.
    std::size_t going = 0;
    bool shutting_down = false; // guarded
    // A connection left the set, or a shed one was kept to finish its request.
    quarn_async::Notify conn_ended;
    // The upgraded event streams, which are no connections of the set any more.
    std::shared_ptr<events_ws::Streams> streams = std::make_shared<events_ws::Streams>();

    static quarn_storage::UniqueFd open_reserve();

    struct Admitted {
        bool accepted = false;
        std::shared_ptr<Conn> shed; // an older connection that must make room
    };

    // Counts a new connection in; at the cap an older one is picked to make room, or, when every
    // one is running a route, the new one is turned away.
    Admitted add(const std::shared_ptr<Conn>& conn);

    struct Victim {
        std::shared_ptr<Conn> conn;
        bool idle = false; // it was waiting for a request (one may have reached it since)
    };

    // The idle connection that has waited longest; else the one whose request or reply has been
    // under way longest. A connection waiting for a request whose bytes have arrived unread ranks
    // with those under way: its coroutine is only behind. Guarded.
    Victim pick_victim() const;

    // A shed connection's loop found a request under way on it: it closes after its reply, and
    // the next connection does not wait for it.
    void keep_until_replied(const std::shared_ptr<Conn>& conn);

    void remove(const std::shared_ptr<Conn>& conn);
    std::size_t count();

    // True while the cap is reached and a shed connection still holds its descriptor: a
    // connection's socket is closed on its own loop, later than it is shed, so accepting the
    // next one now would hold one descriptor more than the cap for every close still on its way.
    bool waiting_for_room();

    struct Shed {
        std::size_t closed = 0;
        quarn_storage::UniqueFd
            kept; // a connection accepted once descriptors were back, to be served
    };

    // Out of descriptors: spends the reserve to accept and close the connections that wait, then
    // takes it back. Once the reserve can be taken back beside a connection just accepted, the
    // descriptors are back and that connection is kept instead. Nothing when there was no
    // reserve or it did not help. Accept strand only.
    std::optional<Shed> shed_waiting();

    // No new connections; idle ones close now, busy ones after their reply.
    void begin_shutdown(asio::any_io_executor accept_strand);
};

// Serves one accepted connection, request after request, until it ends or becomes an event
// stream.
asio::awaitable<void> run_connection(std::shared_ptr<Conn> conn, std::shared_ptr<Server> server);

// Accepts connections and serves each until the shutdown flag is raised and they have ended;
// `done` then tells how the server ended. Runs on a strand of its own.
asio::awaitable<void> accept_loop(std::shared_ptr<Server> server,
                                  quarn_async::OneshotSender<std::expected<void, CoreError>> done);

} // namespace quarn_core::server
