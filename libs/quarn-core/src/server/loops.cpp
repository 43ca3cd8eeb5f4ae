#include "loops.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include <pthread.h>

#include <algorithm>

namespace quarn_core::server {

namespace asio = boost::asio;

asio::execution_context::id Loops::id;

Loops::Loops(asio::execution_context& owner) : asio::execution_context::service(owner) {}

Loops::~Loops() {
    shutdown();
    // Destroying a loop destroys what still waits on it (connections the run time left open).
    loops_.clear();
}

Loops& Loops::of(const asio::any_io_executor& runtime, std::size_t count) {
    auto& loops = asio::use_service<Loops>(asio::query(runtime, asio::execution::context));
    loops.grow(std::max<std::size_t>(count, 1));
    return loops;
}

void Loops::grow(std::size_t count) {
    std::lock_guard lock(mutex_);
    while (loops_.size() < count) {
        auto loop = std::make_unique<Loop>();
        // Its descriptors (an epoll, an event and a timer) are taken now rather than with the
        // first connection, which may come when the process has run out of them.
        boost::asio::ip::tcp::socket{loop->io};
        // Once the run time has stopped, a loop is made but never runs, as the run time does not.
        if (!stopped_) {
            loop->thread = std::thread([io = &loop->io] { io->run(); });
            ::pthread_setname_np(loop->thread.native_handle(), "quarn-http");
        }
        loops_.push_back(std::move(loop));
    }
}

asio::any_io_executor Loops::next(std::size_t count) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::clamp<std::size_t>(count, 1, loops_.size());
    return loops_[turn_++ % n]->io.get_executor();
}

asio::any_io_executor Loops::at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return loops_.at(index)->io.get_executor();
}

void Loops::shutdown() {
    std::vector<Loop*> running;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        for (auto& loop : loops_)
            running.push_back(loop.get());
    }
    for (Loop* loop : running) {
        loop->guard.reset();
        loop->io.stop();
    }
    for (Loop* loop : running)
        if (loop->thread.joinable()) loop->thread.join();
}

} // namespace quarn_core::server
