// Event fan-out: one publisher, 100 WebSocket subscribers of /v1/events on 127.0.0.1. Each
// iteration publishes a batch and waits until every subscriber has received all of it.
#include "quarn_core/server.hpp"

#include "quarn_async/run_sync.hpp"
#include "quarn_core_test/ws_client.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int kBatch = 200; // below the bus capacity, so nobody lags

void BM_EventFanOut(benchmark::State& state) {
    const int subscribers = static_cast<int>(state.range(0));
    boost::asio::io_context io(4);
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&io] { io.run(); });

    quarn_core::events::EventBus bus;
    auto started = quarn_async::run_sync(io.get_executor(), [&]() {
        return quarn_core::server::serve_with_media(quarn_core::server::CoreConfig{},
                                                    quarn_core::registry::Registry::create(), bus);
    });
    if (!started) {
        state.SkipWithError(started.error().display().c_str());
        return;
    }
    const auto port = started->addr().port();
    const std::string token = started->token();

    std::atomic<std::uint64_t> delivered{0}, lagged{0};
    std::vector<std::unique_ptr<quarn_core::test::WsClient>> clients;
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
        clients.push_back(std::make_unique<quarn_core::test::WsClient>(
            port, quarn_core::test::WsClient::Headers{{"authorization", "Bearer " + token}}));
        auto* c = clients.back().get();
        readers.emplace_back([c, &delivered, &lagged] {
            while (auto frame = c->read()) {
                if (frame->find("core:lagged") != std::string::npos)
                    lagged.fetch_add(1);
                else
                    delivered.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (bus.receiver_count() < static_cast<std::size_t>(subscribers))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    quarn_json::Object payload;
    payload.emplace("n", 0);
    payload.emplace("state", std::string(256, 's'));
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += static_cast<std::uint64_t>(subscribers) * kBatch;
        for (int i = 0; i < kBatch; ++i)
            bus.publish("bench:tick", quarn_json::Value(payload));
        while (delivered.load(std::memory_order_relaxed) < target && lagged.load() == 0)
            std::this_thread::yield();
    }
    state.counters["events/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kBatch * subscribers),
                           benchmark::Counter::kIsRate);
    state.counters["lagged"] = static_cast<double>(lagged.load());

    auto running = std::make_shared<quarn_core::server::RunningCore>(std::move(*started));
    (void)quarn_async::run_sync(io.get_executor(), [running]() { return running->shutdown(); });
    for (auto& r : readers)
        r.join();
    clients.clear();
    guard.reset();
    io.stop();
    for (auto& w : workers)
        w.join();
}

} // namespace

BENCHMARK(BM_EventFanOut)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
