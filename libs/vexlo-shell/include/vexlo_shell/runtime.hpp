#pragma once
// The process-wide asynchronous run time: one io_context driven by a few worker threads, made
// on first use. The Core's server, channel calls, shell command tasks and shutdown steps run on
// it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace vexlo_shell::runtime {

// The run time's context, created (with its workers) on first use.
boost::asio::io_context& context();
boost::asio::any_io_executor executor();

// True on one of the run time's worker threads.
bool on_worker_thread() noexcept;

// Stops the context, joins the workers, waits for the blocking pool to let go of it, then
// destroys it. Work still queued is dropped. A later context() makes a fresh run time.
void shutdown();

} // namespace vexlo_shell::runtime
