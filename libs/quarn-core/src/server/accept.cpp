// The accept loop: counting connections in, the cap and the shutdown.
#include "connection_cap.hpp"
#include "internal.hpp"

#include "quarn_core/tracing.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/oneshot.hpp"

#include <chrono>
#include <mutex>

namespace quarn_core::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The same log target as the connections' (a name of its own: one unit holds both files).
constexpr std::string_view kAcceptTarget = "quarn_core::server";

// Closes the connection when a wait on the peer outlives its deadline.
asio::awaitable<void> watchdog(std::shared_ptr<Conn> conn) {
    for (;;) {
        co_await conn->deadline.async_wait(asio::as_tuple(asio::use_awaitable));
        if (conn->ended) co_return;
        if (conn->due <= Clock::now()) {
            drop(*conn);
            co_return;
        }
        if (conn->deadline.expiry() != conn->due) conn->deadline.expires_at(conn->due);
    }
}

asio::awaitable<void> watch_flag(std::shared_ptr<Server> server, std::shared_ptr<ShutdownFlag> flag,
                                 asio::any_io_executor accept_strand) {
    auto rx = flag->subscribe();
    if (!rx.get()) co_await rx.wait_for([](bool raised) { return raised; });
    server->begin_shutdown(accept_strand);
}

// Counts an accepted connection in (making room at the cap) and starts serving it. Accept strand
// only.
void start_connection(const std::shared_ptr<Server>& server, tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(std::move(socket));
    auto admitted = server->add(conn);
    if (!admitted.accepted) {
        drop(*conn); // every open connection is running a route
        return;
    }
    if (auto victim = admitted.shed) {
        bool picked_idle = false;
        {
            std::lock_guard lock(server->mutex);
            picked_idle = victim->shed_idle;
        }
        asio::post(victim->loop, [server, victim, picked_idle] {
            victim->closing = true;
            const Phase phase = victim->phase.load(std::memory_order_relaxed);
            if (phase == Phase::Running) {
                server->keep_until_replied(victim);
                return;
            }
            if (!picked_idle) {
                drop(*victim);
                return;
            }
            // Idle was only how it looked from the accept loop: a request may have reached
            // it since. Such a request is answered and the connection closes after the
            // reply; a wait that has nothing ends now.
            if (phase == Phase::Idle && !request_waiting(*victim)) {
                boost::system::error_code ignored;
                victim->socket.cancel(ignored);
            } else {
                server->keep_until_replied(victim);
            }
        });
    }
    asio::co_spawn(conn->loop, watchdog(conn), asio::detached);
    asio::co_spawn(conn->loop, run_connection(conn, server), asio::detached);
}
} // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server,
                                  quarn_async::OneshotSender<std::expected<void, CoreError>> done) {
    auto strand = co_await asio::this_coro::executor;
    asio::co_spawn(strand, watch_flag(server, server->router.state.shutdown, strand),
                   asio::detached);
    const ConnectionLimits& limits = server->router.state.limits;
    std::optional<std::string> failure;
    std::chrono::milliseconds pause{0};
    std::optional<Clock::time_point> shed_logged;
    for (;;) {
        // The connection that made room for the last one gives its descriptor back first; the
        // next ones wait in the listener's queue meanwhile.
        for (;;) {
            const auto epoch = server->conn_ended.epoch();
            if (!server->waiting_for_room()) break;
            co_await server->conn_ended.wait_after(epoch);
        }
        auto [ec, socket] = co_await server->acceptor.async_accept(
            server->next_loop(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            {
                std::lock_guard lock(server->mutex);
                if (server->shutting_down) break;
            }
            if (ec == asio::error::bad_descriptor) {
                failure = ec.message();
                break;
            }
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == boost::system::errc::too_many_files_open_in_system) {
                // Waiting clients are better told "no" at once than left hanging until the
                // descriptors come back; a flood would otherwise fill the log too.
                if (auto shed = server->shed_waiting()) {
                    const auto now = Clock::now();
                    if (!shed_logged || now - *shed_logged >= limits.accept_backoff_max) {
                        tracing::warn(kAcceptTarget, "accept failed: " + ec.message(),
                                      {{"shed", static_cast<std::uint64_t>(shed->closed)}});
                        shed_logged = now;
                    }
                    if (shed->kept) {
                        tcp::socket kept(server->next_loop());
                        boost::system::error_code assigned;
                        const auto protocol = server->acceptor.local_endpoint(assigned).protocol();
                        if (!assigned) kept.assign(protocol, shed->kept.get(), assigned);
                        // The socket owns it once assigned; otherwise it is closed here.
                        if (!assigned) {
                            (void)shed->kept.release();
                            start_connection(server, std::move(kept));
                        }
                    }
                    continue;
                }
            }
            // Keep serving the connections there are, and retry less often the longer it lasts.
            tracing::warn(kAcceptTarget, "accept failed: " + ec.message());
            pause = pause.count() == 0 ? limits.accept_backoff_min
                                       : std::min(pause * 2, limits.accept_backoff_max);
            asio::steady_timer wait(strand, pause);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        start_connection(server, std::move(socket));
    }
    // Requests in progress finish; the upgraded event streams were interrupted by the shutdown.
    for (;;) {
        const auto epoch = server->conn_ended.epoch();
        if (server->count() == 0) break;
        co_await server->conn_ended.wait_after(epoch);
    }
    if (failure)
        done.send(std::unexpected(CoreError(CoreError::Server{*failure})));
    else
        done.send(std::expected<void, CoreError>{});
}
} // namespace quarn_core::server
