// The running server's handle, and starting a server on a listener.
#include "connection_cap.hpp"
#include "internal.hpp"

#include "quarn_core/tracing.hpp"

#include "quarn_async/oneshot.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarn_core::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kStartTarget = "quarn_core::server";

} // namespace

// ---- RunningCore -----------------------------------------------------------------------------

struct RunningCore::Inner {
    std::string token;
    tcp::endpoint addr;
    agent_token::AgentToken agent_token;
    std::shared_ptr<ShutdownFlag> shutdown;
    quarn_async::OneshotReceiver<std::expected<void, CoreError>> task;
};

RunningCore::RunningCore(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
RunningCore::RunningCore(RunningCore&&) noexcept = default;
RunningCore& RunningCore::operator=(RunningCore&&) noexcept = default;
RunningCore::~RunningCore() = default;

const std::string& RunningCore::token() const noexcept {
    return inner_->token;
}
const tcp::endpoint& RunningCore::addr() const noexcept {
    return inner_->addr;
}
const agent_token::AgentToken& RunningCore::agent_token() const noexcept {
    return inner_->agent_token;
}
std::string RunningCore::base_url() const {
    return "http://" + endpoint_text(inner_->addr);
}

asio::awaitable<std::expected<void, CoreError>> RunningCore::shutdown() {
    std::unique_ptr<Inner> inner = std::move(inner_);
    if (!inner)
        co_return std::unexpected(CoreError(CoreError::Join{"the server was already stopped"}));
    inner->shutdown->set(true);
    auto ended = co_await inner->task.receive();
    if (!ended)
        co_return std::unexpected(CoreError(CoreError::Join{"the server task was dropped"}));
    co_return std::move(*ended);
}

// ---- Starting --------------------------------------------------------------------------------

namespace {

std::expected<RunningCore, CoreError> start(tcp::acceptor listener, Router router,
                                            std::string token, agent_token::AgentToken agent,
                                            const tcp::endpoint& bind) {
    boost::system::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return std::unexpected(CoreError(CoreError::Bind{bind, ec}));
    router.state.port = local.port();
    auto flag = router.state.shutdown;
    auto executor = listener.get_executor();
    auto server = std::make_shared<Server>(std::move(listener), std::move(router));
    auto [sender, receiver] = quarn_async::oneshot<std::expected<void, CoreError>>();
    asio::co_spawn(asio::make_strand(executor), accept_loop(server, std::move(sender)),
                   asio::detached);
    tracing::info(kStartTarget, "quarn core listening", {{"addr", endpoint_text(local)}});
    auto inner = std::make_unique<RunningCore::Inner>(RunningCore::Inner{
        std::move(token), local, std::move(agent), std::move(flag), std::move(receiver)});
    return RunningCore(std::move(inner));
}

bool is_loopback(const asio::ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

} // namespace

std::expected<RunningCore, CoreError>
serve_bound(tcp::acceptor listener, std::string token, CoreConfig config,
            std::shared_ptr<registry::Registry> registry, events::EventBus bus,
            std::shared_ptr<MediaRoutes> media, std::shared_ptr<shell_http::ShellRoutes> shell) {
    CoreState state = CoreState::create(std::move(registry), std::move(bus), token,
                                        origin::OriginPolicy(config.allowed_origins), 0);
    state.agent_token = config.agent_token;
    state.max_body_bytes = config.max_body_bytes;
    state.limits = config.limits;
    boost::system::error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return std::unexpected(CoreError(CoreError::Bind{config.bind, ec}));
    state.port = local.port();
    Router router{state, std::move(media), nullptr};
    if (shell) router.shell = shell_http::make_shell(state, std::move(shell));
    return start(std::move(listener), std::move(router), std::move(token), config.agent_token,
                 config.bind);
}

std::expected<RunningCore, CoreError> serve_state(tcp::acceptor listener, CoreState state) {
    const std::string token = state.token->text();
    auto agent = state.agent_token;
    Router router{std::move(state), nullptr, nullptr};
    return start(std::move(listener), std::move(router), token, std::move(agent), tcp::endpoint{});
}

asio::awaitable<std::expected<RunningCore, CoreError>>
serve_with_media(CoreConfig config, std::shared_ptr<registry::Registry> registry,
                 events::EventBus bus, std::shared_ptr<MediaRoutes> media,
                 std::shared_ptr<shell_http::ShellRoutes> shell) {
    if (!is_loopback(config.bind.address()))
        co_return std::unexpected(CoreError(CoreError::NotLoopback{config.bind}));
    auto token = checked_token(config.token);
    if (!token) co_return std::unexpected(token.error());
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(config.bind.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(config.bind, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(CoreError(CoreError::Bind{config.bind, ec}));
    co_return serve_bound(std::move(acceptor), std::move(*token), std::move(config),
                          std::move(registry), std::move(bus), std::move(media), std::move(shell));
}

std::expected<RunningCore, CoreError>
serve_listener(asio::any_io_executor runtime, CoreConfig config,
               std::shared_ptr<registry::Registry> registry, events::EventBus bus,
               std::shared_ptr<shell_http::ShellRoutes> shell, std::shared_ptr<MediaRoutes> media,
               int listener_fd) {
    // The descriptor is ours from here on: a refusal closes it too, so the caller never has to
    // guess whether it is still open (closing a number twice could close someone else's file).
    quarn_storage::UniqueFd owned(listener_fd);
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(owned.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(CoreError(
            CoreError::Bind{config.bind, std::error_code(errno, std::system_category())}));
    }
    tcp::endpoint local;
    if (length > local.capacity()) {
        return std::unexpected(CoreError(CoreError::Bind{
            config.bind, std::make_error_code(std::errc::address_family_not_supported)}));
    }
    std::memcpy(local.data(), &storage, length);
    local.resize(length);
    if (!is_loopback(local.address()))
        return std::unexpected(CoreError(CoreError::NotLoopback{local}));
    auto token = checked_token(config.token);
    if (!token) return std::unexpected(token.error());
    const int flags = ::fcntl(owned.get(), F_GETFL);
    if (flags < 0 || ::fcntl(owned.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        const std::error_code error(errno, std::system_category());
        return std::unexpected(CoreError(CoreError::Bind{local, error}));
    }
    tcp::acceptor acceptor(runtime);
    boost::system::error_code ec;
    acceptor.assign(local.protocol(), owned.get(), ec);
    if (ec) return std::unexpected(CoreError(CoreError::Bind{local, ec}));
    (void)owned.release(); // the acceptor has it
    return serve_bound(std::move(acceptor), std::move(*token), std::move(config),
                       std::move(registry), std::move(bus), std::move(media), std::move(shell));
}

} // namespace quarn_core::server
