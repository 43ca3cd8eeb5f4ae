#pragma once
// The event loops that serve the connections: each is one thread with an io_context of its own,
// so a connection lives on one thread and its work never wakes, or waits for, another. One set per
// run time (the execution context the listener was registered with), grown to the most loops a
// server there asks for; they stop when that context shuts down.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn_core::server {

class Loops : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit Loops(boost::asio::execution_context& owner);
    ~Loops() override;

    // The loops of the run time `runtime` belongs to, at least `count` of them (at least one).
    static Loops& of(const boost::asio::any_io_executor& runtime, std::size_t count);

    // The next of the first `count` loops in turn, for a new connection.
    boost::asio::any_io_executor next(std::size_t count);

    // Loop `index` (< the count grown to); connections are handed out from loop 0 in turn.
    boost::asio::any_io_executor at(std::size_t index);

private:
    struct Loop {
        boost::asio::io_context io{1}; // one thread runs it
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
            io.get_executor()};
        std::thread thread;
    };

    void grow(std::size_t count);
    // The run time is going away: the threads stop here, while everything that their
    // connections still hold (the listener, other loops' sockets) is usable; the loops and what
    // is left on them go with this service.
    void shutdown() override;

    std::mutex mutex_;
    std::vector<std::unique_ptr<Loop>> loops_; // guarded
    std::size_t turn_ = 0;                     // guarded
    bool stopped_ = false;                     // guarded
};

} // namespace quarn_core::server
