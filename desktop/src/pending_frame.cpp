// The Core pieces of this build. The Core server (registry, event bus, loopback server, agent
// token) and the Core host runtime (engine runtime, channels, gestures, LAN pairing) are wired
// in here once they are part of the tree. Until then this frame keeps the reserved listener
// open (connections wait in its queue and are never answered), holds an agent token cell and
// an event feed that only ends, and has an engine runtime with nothing to boot, so that the
// shell's start-up, boot gate, agent endpoint and shutdown run end to end.
#include "quarn_desktop_lib/core_host.hpp"

#include "vexlo_shell/trace.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace quarn_desktop_lib::core_host {
namespace {

class TokenCell final : public ports::AgentTokenCell {
public:
    std::string mint() override {
        std::lock_guard lock(mutex_);
        token_ = vexlo_shell::core_start::new_token();
        return *token_;
    }
    void revoke() override {
        std::lock_guard lock(mutex_);
        token_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> token_;
};

// Ends (Closed) when the frame's server shuts down.
struct Closing {
    std::atomic<bool> closed{false};
};

class Feed final : public ports::Subscription {
public:
    explicit Feed(std::shared_ptr<Closing> c) : closing_(std::move(c)) {}
    boost::asio::awaitable<ports::Received> receive() override {
        auto ex = co_await boost::asio::this_coro::executor;
        while (!closing_->closed) {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(200));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return ports::Received{};
    }

private:
    std::shared_ptr<Closing> closing_;
};

class HeldServer final : public ports::Server {
public:
    HeldServer(vexlo_shell::core_start::Listener l, std::string token, std::shared_ptr<Closing> c)
        : listener_(std::move(l)), token_(std::move(token)), closing_(std::move(c)) {}
    std::string base_url() const override { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    std::string token() const override { return token_; }
    std::shared_ptr<ports::AgentTokenCell> agent_token() const override { return cell_; }
    boost::asio::awaitable<std::expected<void, std::string>> shutdown() override {
        closing_->closed = true;
        listener_ = {};
        co_return std::expected<void, std::string>{};
    }

private:
    vexlo_shell::core_start::Listener listener_;
    std::string token_;
    std::shared_ptr<Closing> closing_;
    std::shared_ptr<TokenCell> cell_ = std::make_shared<TokenCell>();
};

class IdleEngines final : public ports::EngineRuntime {
public:
    boost::asio::awaitable<void> boot() override { co_return; }
    boost::asio::awaitable<void> shutdown() override { co_return; }
};

class PendingFrame final : public ports::CoreFrame {
public:
    bool install_log(const std::filesystem::path&) override { return true; }
    std::expected<std::shared_ptr<ports::EngineRuntime>, std::string> build_engines(const CoreConfig&) override {
        return std::make_shared<IdleEngines>();
    }
    std::expected<std::shared_ptr<ports::Gestures>, std::string> build_services(const CoreConfig&) override {
        return std::make_shared<ports::Gestures>();
    }
    std::expected<void, std::string> register_channels() override { return {}; }
    boost::asio::awaitable<std::expected<std::shared_ptr<ports::Server>, ports::ServeError>>
    serve(std::optional<vexlo_shell::core_start::Listener> listener, std::string token) override {
        if (token.size() < 32)
            co_return std::unexpected(ports::ServeError{false, "token must be at least 32 characters of [A-Za-z0-9._~-]", "", ""});
        if (!listener) {
            auto fresh = vexlo_shell::core_start::reserve_loopback();
            if (!fresh)
                co_return std::unexpected(ports::ServeError{false, "could not bind 127.0.0.1:0: " + fresh.error().message(), "", ""});
            listener = std::move(*fresh);
        }
        co_return std::make_shared<HeldServer>(std::move(*listener), std::move(token), closing_);
    }
    std::unique_ptr<ports::Subscription> subscribe() override { return std::make_unique<Feed>(closing_); }
    boost::asio::awaitable<std::shared_ptr<ports::PairLan>> start_lan(const std::filesystem::path&) override {
        co_return nullptr;
    }

private:
    std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
};

} // namespace

ports::FrameFactory production_frame() {
    return [] { return std::make_unique<PendingFrame>(); };
}

} // namespace quarn_desktop_lib::core_host
