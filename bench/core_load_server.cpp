// The Core server for load measurements: serves 127.0.0.1 on a free port with one no-op channel
// ("bench:noop") and prints "<port> <token>" on one line; stops when standard input closes.
#include "quarn_core/server.hpp"
#include "quarn_desktop_lib/allocator.hpp"

#include "quarn_async/run_sync.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    // The connections' threads; the run time's one thread only accepts.
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    boost::asio::io_context io(1);
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    workers.emplace_back([&io] { io.run(); });

    auto registry = quarn_core::registry::Registry::create();
    auto registered = registry->register_handler(
        "bench:noop",
        [](quarn_core::registry::CallContext, quarn_core::registry::Args)
            -> boost::asio::awaitable<quarn_core::registry::HandlerResult> {
            co_return quarn_json::Value(nullptr);
        });
    if (!registered) return 1;
    quarn_core::events::EventBus bus;
    auto started = quarn_async::run_sync(io.get_executor(), [&]() {
        quarn_core::server::CoreConfig config;
        config.limits.threads = static_cast<std::size_t>(threads);
        return quarn_core::server::serve_with_media(std::move(config), registry, bus);
    });
    if (!started) {
        std::cerr << started.error().display() << "\n";
        return 1;
    }
    std::cout << started->addr().port() << " " << started->token() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    auto running = std::make_shared<quarn_core::server::RunningCore>(std::move(*started));
    auto stopped =
        quarn_async::run_sync(io.get_executor(), [running]() { return running->shutdown(); });
    guard.reset();
    io.stop();
    for (auto& w : workers)
        w.join();
    return stopped ? 0 : 1;
}
