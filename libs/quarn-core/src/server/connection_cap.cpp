#include "connection_cap.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quarn_core::server {

Server::Server(tcp::acceptor a, Router r)
    : acceptor(std::move(a)), router(std::move(r)),
      loops(Loops::of(acceptor.get_executor(), router.state.limits.threads)) {
    if (router.state.limits.reserve_descriptor) reserve = open_reserve();
}

Server::~Server() = default;

quarn_storage::UniqueFd Server::open_reserve() {
    return quarn_storage::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Server::Admitted Server::add(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mutex);
    if (shutting_down) conn->closing = true;
    Admitted out{true, nullptr};
    if (open >= router.state.limits.max_connections) {
        auto [victim, idle] = pick_victim();
        if (!victim) return {false, nullptr};
        victim->shed = true;
        victim->shed_idle = idle;
        out.shed = std::move(victim);
        --open;
        ++going;
    }
    conns.insert(conn);
    ++open;
    return out;
}

Server::Victim Server::pick_victim() const {
    Victim idle, other;
    std::int64_t idle_since = 0, other_since = 0;
    for (const auto& c : conns) {
        if (c->shed) continue;
        const Look look = look_at(*c);
        if (look.idle) {
            if (!idle.conn || look.since < idle_since) idle = {c, true}, idle_since = look.since;
        } else if (look.phase != Phase::Running) {
            if (!other.conn || look.since < other_since)
                other = {c, look.phase == Phase::Idle}, other_since = look.since;
        }
    }
    return idle.conn ? idle : other;
}

void Server::keep_until_replied(const std::shared_ptr<Conn>& conn) {
    {
        std::lock_guard lock(mutex);
        if (!conn->shed || conn->shed_kept || !conns.contains(conn)) return;
        conn->shed_kept = true;
        --going;
    }
    conn_ended.notify_all();
}

void Server::remove(const std::shared_ptr<Conn>& conn) {
    {
        std::lock_guard lock(mutex);
        if (conns.erase(conn) > 0) {
            if (!conn->shed)
                --open;
            else if (!conn->shed_kept)
                --going;
        }
    }
    conn_ended.notify_all();
}

bool Server::waiting_for_room() {
    std::lock_guard lock(mutex);
    return going > 0 && conns.size() >= router.state.limits.max_connections && !shutting_down;
}

std::size_t Server::count() {
    std::lock_guard lock(mutex);
    return conns.size();
}

std::optional<Server::Shed> Server::shed_waiting() {
    if (!router.state.limits.reserve_descriptor) return std::nullopt;
    if (!reserve) reserve = open_reserve(); // lost earlier; fails while still exhausted
    if (!reserve) return std::nullopt;
    reserve = {};
    Shed shed;
    bool drained = false;
    // Bounded, so that a steady stream of connections cannot hold the accept strand.
    for (int i = 0; i < 64; ++i) {
        quarn_storage::UniqueFd fd(
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd) {
            reserve = open_reserve();
            if (reserve) {
                shed.kept = std::move(fd);
                return shed;
            }
            ++shed.closed; // closed as it goes
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        drained = errno == EAGAIN || errno == EWOULDBLOCK;
        break;
    }
    reserve = open_reserve();
    if (shed.closed == 0 && !drained) return std::nullopt;
    return shed;
}

void Server::begin_shutdown(asio::any_io_executor accept_strand) {
    std::vector<std::shared_ptr<Conn>> open_conns;
    {
        std::lock_guard lock(mutex);
        if (shutting_down) return;
        shutting_down = true;
        open_conns.assign(conns.begin(), conns.end());
    }
    conn_ended.notify_all(); // an accept loop waiting for room goes on to its end
    streams->stop_all();
    asio::post(accept_strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
    });
    for (auto& conn : open_conns) {
        asio::post(conn->loop, [conn] {
            conn->closing = true;
            const Phase phase = conn->phase.load(std::memory_order_relaxed);
            // A request still coming in has no handler yet: nothing accepted is lost, and a
            // client dripping its body would otherwise hold the exit for its whole deadline.
            if (phase == Phase::Idle || phase == Phase::Head || phase == Phase::Body) {
                boost::system::error_code ignored;
                conn->socket.cancel(ignored);
            }
        });
    }
}

} // namespace quarn_core::server
