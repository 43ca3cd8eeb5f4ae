#pragma once
// Where the supervisor's tasks run, how they read time and where they log: given once by the
// Core and shared by every launch, watch and transport exchange.
#include "quarn_sidecar/log.hpp"
#include "quarn_sidecar/timing.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace quarn_sidecar {

struct Runtime {
    // The Core's asynchronous run time: pumps, waiters and watch tasks are started here.
    boost::asio::any_io_executor executor;
    std::shared_ptr<timing::Timing> timing = timing::system_timing();
    log::Log log;
};

} // namespace quarn_sidecar
