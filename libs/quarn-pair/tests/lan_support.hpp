#pragma once
// What the LAN listener tests share: a fake Core behind the listener, a listener started on
// loopback on threads of its own, and the pieces of a claim a fake phone sends.
#include "quarn_pair/lan.hpp"
#include "quarn_pair/service.hpp"

#include "pair_support.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_pair_test/phone.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lan_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using namespace quarn_pair;
using pair_support::b64url16;

struct FakeForward final : lan::CoreForward {
    quarn_core::events::EventBus bus{16};
    std::filesystem::path track;
    asio::awaitable<quarn_core::registry::DispatchOutcome>
    invoke(quarn_core::pair_lan::DeviceCall call, quarn_core::registry::Args args) override {
        if (call.channel == "library:list") {
            quarn_json::Object o;
            o.emplace("device", call.device_id);
            o.emplace("args", args.size());
            co_return quarn_core::registry::DispatchOutcome(quarn_json::Value(std::move(o)));
        }
        if (call.channel == "library:detail")
            co_return quarn_core::registry::DispatchOutcome(
                quarn_core::registry::HandlerError("no such track"));
        co_return quarn_core::registry::DispatchOutcome(quarn_core::registry::UnknownChannel{});
    }
    quarn_core::events::Subscription subscribe() override { return bus.subscribe(); }
    asio::awaitable<std::optional<std::filesystem::path>> track_path(std::string id) override {
        if (id == "t1") co_return track;
        co_return std::nullopt;
    }
};

// Starts a listener on `io`; the result arrives through a promise, as it has no empty state.
inline std::future<std::expected<lan::RunningLan, error::PairError>>
start_on(asio::io_context& io, lan::LanOptions options,
         std::shared_ptr<service::PairService> service, const tls::TlsIdentity& identity,
         std::shared_ptr<lan::CoreForward> forward) {
    auto promise =
        std::make_shared<std::promise<std::expected<lan::RunningLan, error::PairError>>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io,
        [=]() -> asio::awaitable<void> {
            promise->set_value(co_await lan::serve_lan(options, service, identity, forward));
        },
        asio::detached);
    return future;
}

// The listener on its own threads.
struct Listener {
    pair_support::Rig rig;
    std::shared_ptr<FakeForward> forward = std::make_shared<FakeForward>();
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::vector<std::thread> threads;
    std::optional<lan::RunningLan> running;

    Listener() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
        lan::LanOptions options{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                8'388'608, true, true};
        auto r = start_on(io, options, rig.service, rig.id(), forward).get();
        if (!r) throw std::runtime_error(r.error().display());
        running.emplace(std::move(*r));
    }
    ~Listener() {
        stop();
        work.reset();
        for (auto& t : threads)
            t.join();
    }
    void stop() {
        if (!running) return;
        asio::co_spawn(io, running->shutdown(), asio::use_future).get();
        running.reset();
    }
    std::uint16_t port() const { return running->addr().port(); }
};

using quarn_pair_test::Phone;

inline quarn_json::Value json(const std::string& text) {
    return *quarn_json::parse(text);
}

inline std::string claim_body(const std::string& code) {
    return R"({"v":1,"code":")" + code + R"(","nonce":")" + b64url16(7) +
           R"(","deviceName":"Pixel","platform":"android","appVersion":"1.0.0","extra":1})";
}

inline const std::vector<std::pair<std::string, std::string>> kJson{
    {"content-type", "application/json"}};

} // namespace lan_test
