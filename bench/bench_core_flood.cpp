// The Core's answers while its listener is flooded: health and channel-call latency on
// 127.0.0.1, without and with 2,000 idle and 1,000 slow (one byte a second) connections held
// against it, under the default connection limits. Each request goes out on a new connection, as
// a client that arrives during the flood meets it; "keepalive" reuses one connection instead.
#include "quarn_core/server.hpp"

#include "flood_client.hpp"
#include "quarn_async/run_sync.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdle = 2000, kSlow = 1000;

boost::asio::awaitable<quarn_core::registry::HandlerResult> echo(quarn_core::registry::CallContext,
                                                                 quarn_core::registry::Args args) {
    quarn_json::Array a(args.values().begin(), args.values().end());
    co_return quarn_json::Value(std::move(a));
}

// A blocking HTTP/1.1 exchange over a plain socket: one request, one answer read by its length.
class Connection {
public:
    explicit Connection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The status code, or nothing when the connection failed or closed first.
    std::optional<unsigned> exchange(const std::string& request) {
        if (fd_ < 0) return std::nullopt;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return std::nullopt;
        std::string in;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            in.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) {
                head_end = in.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                std::string head = in.substr(0, head_end);
                std::transform(head.begin(), head.end(), head.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                const auto at = head.find("content-length: ");
                if (at == std::string::npos) return std::nullopt;
                need = head_end + 4 + std::stoul(head.substr(at + 16));
            }
            if (in.size() >= need) break;
        }
        return static_cast<unsigned>(std::stoul(in.substr(9, 3)));
    }

private:
    int fd_ = -1;
};

struct Setup {
    asio::io_context io{4};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> workers;
    std::optional<quarn_core::server::RunningCore> core;
    std::unique_ptr<quarn_core::test::DescriptorLimit> limit;
    std::unique_ptr<quarn_core::test::Flood> flood;
    std::string error;

    explicit Setup(bool flooded) {
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([this] { io.run(); });
        const std::size_t cap = quarn_core::server::ConnectionLimits{}.max_connections;
        if (flooded) {
            // As in the tests: room for the flood and the server's capped share, not for more.
            limit = std::make_unique<quarn_core::test::DescriptorLimit>(
                quarn_core::test::open_descriptors() + kIdle + kSlow + cap + 512);
            if (!limit->ok()) {
                error = "the descriptor limit cannot be set to hold the flood";
                return;
            }
        }
        auto registry = quarn_core::registry::Registry::create();
        (void)registry->register_handler("t:echo", echo);
        auto started = quarn_async::run_sync(io.get_executor(), [&]() {
            return quarn_core::server::serve_with_media(quarn_core::server::CoreConfig{}, registry,
                                                        quarn_core::events::EventBus());
        });
        if (!started) {
            error = started.error().display();
            return;
        }
        core.emplace(std::move(*started));
        if (flooded) {
            flood = std::make_unique<quarn_core::test::Flood>(port(), kIdle, kSlow);
            if (!flood->wait_established(std::chrono::seconds(60)) ||
                !flood->wait_closed(kIdle + kSlow - cap, std::chrono::seconds(60)))
                error = "the flood could not be established";
        }
    }
    ~Setup() {
        flood.reset();
        if (core) {
            auto running = std::make_shared<quarn_core::server::RunningCore>(std::move(*core));
            (void)quarn_async::run_sync(io.get_executor(),
                                        [running]() { return running->shutdown(); });
        }
        guard.reset();
        for (auto& w : workers)
            w.join();
    }
    std::uint16_t port() const { return core->addr().port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
};

std::string health_request(const Setup& s) {
    return "GET /v1/health HTTP/1.1\r\nhost: " + s.host() + "\r\n\r\n";
}

std::string call_request(const Setup& s) {
    const std::string body = R"(["ping",1])";
    return "POST /v1/ipc/t:echo HTTP/1.1\r\nhost: " + s.host() + "\r\nauthorization: Bearer " +
           s.core->token() +
           "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Runs the requests and reports the median and the 99th percentile besides the mean.
void measure(benchmark::State& state, bool channel_call) {
    const bool flooded = state.range(0) != 0;
    const bool keepalive = state.range(1) != 0;
    Setup setup(flooded);
    if (!setup.error.empty()) {
        state.SkipWithError(setup.error.c_str());
        return;
    }
    const std::string request = channel_call ? call_request(setup) : health_request(setup);
    std::vector<double> micros;
    std::unique_ptr<Connection> kept;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        std::optional<unsigned> status;
        if (keepalive) {
            if (!kept) kept = std::make_unique<Connection>(setup.port());
            status = kept->exchange(request);
            if (!status) kept.reset(); // closed to make room: the next one reconnects
        } else {
            Connection fresh(setup.port());
            status = fresh.exchange(request);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (status != 200u) ++failures;
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    state.counters["failed"] = static_cast<double>(failures);
    if (setup.flood) state.counters["flood_open"] = setup.flood->open();
}

void BM_Health(benchmark::State& state) {
    measure(state, false);
}
void BM_ChannelCall(benchmark::State& state) {
    measure(state, true);
}

BENCHMARK(BM_Health)
    ->ArgNames({"flood", "keepalive"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1000);
BENCHMARK(BM_ChannelCall)
    ->ArgNames({"flood", "keepalive"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1000);

} // namespace
