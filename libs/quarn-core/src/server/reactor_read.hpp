#pragma once
// A read of a socket that its event loop's reactor makes when the socket turns readable, through
// a function of ours (which can hold a lock around the receive). Asio's own wait for
// readability re-registers the descriptor each time it starts, one system call per wait, and its
// own read tries a receive first each time, which right after a reply finds nothing; this read
// is queued behind the registration that stands (edge-triggered), and is tried at once only when
// the socket has signalled since the last read that drained it. The reactor's bookkeeping is
// Asio's: the loop's reactor must be the epoll one, and the loop must run on one thread.
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the reactor read needs Asio's epoll reactor"
#endif

namespace quarn_core::server {

// What one receive gave: its return value and, when that is negative, its errno.
struct Received {
    ssize_t n = 0;
    int error = 0;
};

namespace reactor_read_detail {

namespace asio = boost::asio;
namespace adetail = boost::asio::detail;

// The socket's reactor state, which basic_socket keeps protected.
struct SocketAccess : asio::ip::tcp::socket {
    static auto& implementation(asio::ip::tcp::socket& socket) {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

template <typename Receive, typename Handler, typename IoExecutor>
class ReadOp : public adetail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

    ReadOp(Receive& receive, std::size_t wanted, Handler& handler, const IoExecutor& io_ex)
        : adetail::reactor_op(boost::system::error_code(), &ReadOp::do_perform,
                              &ReadOp::do_complete),
          receive_(std::move(receive)), wanted_(wanted), handler_(std::move(handler)),
          work_(handler_, io_ex) {}

    // Under the reactor's lock of the descriptor. A receive shorter than asked took all there
    // was: the next read waits for the socket to signal, without trying first.
    static status do_perform(adetail::reactor_op* base) {
        auto* o = static_cast<ReadOp*>(base);
        for (;;) {
            const Received got = o->receive_();
            if (got.n > 0) {
                o->bytes_transferred_ = static_cast<std::size_t>(got.n);
                return o->bytes_transferred_ < o->wanted_ ? done_and_exhausted : done;
            }
            if (got.n == 0) {
                o->ec_ = asio::error::eof;
                return done_and_exhausted;
            }
            if (got.error == EINTR) continue;
            if (got.error == EAGAIN || got.error == EWOULDBLOCK) return not_done;
            o->ec_ = boost::system::error_code(got.error, asio::error::get_system_category());
            return done;
        }
    }

    static void do_complete(void* owner, adetail::operation* base, const boost::system::error_code&,
                            std::size_t) {
        auto* o = static_cast<ReadOp*>(base);
        ptr p = {adetail::addressof(o->handler_), o, o};
        adetail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
        // The handler is moved out before the operation's memory goes back, as Asio's own
        // operations do: the memory may belong to the handler.
        adetail::binder2<Handler, boost::system::error_code, std::size_t> handler(
            o->handler_, o->ec_, o->bytes_transferred_);
        p.h = adetail::addressof(handler.handler_);
        p.reset();
        if (owner) {
            adetail::fenced_block b(adetail::fenced_block::half);
            w.complete(handler, handler.handler_);
        }
    }

private:
    Receive receive_;
    std::size_t wanted_;
    Handler handler_;
    adetail::handler_work<Handler, IoExecutor> work_;
};

} // namespace reactor_read_detail

// Reads once the socket is readable: `receive()` makes one non-blocking receive of at most
// `wanted` bytes and tells what it gave; it runs on the socket's loop, perhaps inside this call
// when the socket may already hold bytes. Completes with the bytes received, with `eof` when the
// peer has closed, or with `operation_aborted` when the socket is cancelled or closed meanwhile
// (the only ways to end the wait). `receive` must not close the socket.
template <typename Receive, typename Token>
auto async_reactor_read(boost::asio::ip::tcp::socket& socket, std::size_t wanted, Receive receive,
                        Token&& token) {
    namespace asio = boost::asio;
    namespace adetail = boost::asio::detail;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [&socket, wanted](auto handler, Receive receive) {
            using Handler = decltype(handler);
            using IoExecutor = asio::ip::tcp::socket::executor_type;
            using Op = reactor_read_detail::ReadOp<Receive, Handler, IoExecutor>;
            auto& impl = reactor_read_detail::SocketAccess::implementation(socket);
            auto& reactor = asio::use_service<adetail::reactor>(
                asio::query(socket.get_executor(), asio::execution::context));
            const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
            typename Op::ptr p = {adetail::addressof(handler), Op::ptr::allocate(handler), 0};
            p.p = new (p.v) Op(receive, wanted, handler, socket.get_executor());
            reactor.start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                             continuation, true);
            p.v = p.p = 0;
        },
        token, std::move(receive));
}

} // namespace quarn_core::server
