#include "quarn_core/pair_lan.hpp"
#include "quarn_core/pair_lan/forward.hpp"

#include "quarn_json/utf8.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace quarn_core::pair_lan {

namespace asio = boost::asio;

boost::asio::awaitable<std::optional<std::filesystem::path>> CoreForward::track_path(std::string) {
    co_return std::nullopt;
}

std::string PairLanError::display() const {
    struct Visitor {
        std::string operator()(const NoBindAddress&) const {
            return "LAN pairing is on but pairing/lan.json names no bind address";
        }
        std::string operator()(const NoKeychain&) const {
            return "LAN pairing needs the OS keychain, which is not available";
        }
        std::string operator()(const PairingFolder& e) const {
            return "could not create the pairing folder: " + e.error.message();
        }
        std::string operator()(const PairFailed& e) const { return e.text; }
        std::string operator()(const RegistrationFailed& e) const { return e.error.display(); }
    };
    return std::visit(Visitor{}, value_);
}

namespace forward {

asio::awaitable<registry::DispatchOutcome> RegistryForward::invoke(DeviceCall call,
                                                                   registry::Args args) {
    registry::CallContext context;
    context.channel = std::move(call.channel);
    context.device = std::move(call.device_id);
    context.caller = registry::CallerKind::Device;
    co_return co_await registry_->dispatch(std::move(context), std::move(args));
}

events::Subscription RegistryForward::subscribe() {
    return bus_.subscribe();
}

registry::ChannelHandler pair_channels_handler(std::shared_ptr<DesktopChannels> channels) {
    return [channels](registry::CallContext context,
                      registry::Args args) -> asio::awaitable<registry::HandlerResult> {
        if (context.device)
            co_return std::unexpected(registry::HandlerError("pair channels are desktop-only"));
        const std::string channel = context.channel;
        ChannelAnswer answer = co_await channels->call(channel, std::move(args));
        if (auto* value = std::get_if<quarn_json::Value>(&answer)) co_return std::move(*value);
        if (auto* error = std::get_if<std::string>(&answer))
            co_return std::unexpected(registry::HandlerError(std::move(*error)));
        co_return std::unexpected(registry::HandlerError(registry::unknown_channel_text(channel)));
    };
}

std::expected<void, registry::RegistryError>
register_channels(registry::Registry& registry, std::shared_ptr<DesktopChannels> channels) {
    for (std::size_t i = 0; i < kPairChannels.size(); ++i) {
        auto done = registry.register_handler(kPairChannels[i], pair_channels_handler(channels));
        if (!done) {
            for (std::size_t j = 0; j < i; ++j)
                registry.unregister(kPairChannels[j]);
            return done;
        }
    }
    return {};
}

} // namespace forward

// ---- Running pairing -------------------------------------------------------------------------

struct PairLan::Inner {
    std::unique_ptr<RunningLan> lan;
    std::shared_ptr<PairService> service;
    std::shared_ptr<registry::Registry> registry;
    asio::strand<asio::any_io_executor> relay_strand;
    std::shared_ptr<asio::cancellation_signal> relay_cancel;
    quarn_async::OneshotReceiver<bool> relay_ended;
};

PairLan::PairLan(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
PairLan::PairLan(PairLan&&) noexcept = default;
PairLan& PairLan::operator=(PairLan&&) noexcept = default;
PairLan::~PairLan() = default;

asio::ip::tcp::endpoint PairLan::local_endpoint() const {
    return inner_ ? inner_->lan->local_endpoint() : asio::ip::tcp::endpoint();
}

asio::awaitable<void> PairLan::shutdown() {
    auto inner = std::move(inner_);
    if (!inner) co_return;
    for (auto name : kPairChannels)
        inner->registry->unregister(name);
    // Cancellation is emitted from the relay's own strand.
    asio::post(inner->relay_strand,
               [cancel = inner->relay_cancel] { cancel->emit(asio::cancellation_type::terminal); });
    // Once this returns no further notice reaches the bus.
    co_await inner->relay_ended.receive();
    co_await inner->lan->shutdown();
}

namespace {

asio::awaitable<void> relay_notices(std::unique_ptr<Notices> notices,
                                    std::shared_ptr<DesktopChannels> channels,
                                    events::EventBus bus) {
    for (;;) {
        Notice notice;
        try {
            notice = co_await notices->next();
        } catch (const boost::system::system_error&) {
            co_return; // stopped
        }
        if (std::holds_alternative<NoticesClosed>(notice)) co_return;
        if (std::holds_alternative<NoticesMissed>(notice)) continue;
        events::Event event = channels->notice_event(std::get<quarn_json::Value>(notice));
        bus.publish(event.channel, std::move(event.payload));
    }
}

} // namespace

std::string core_name_from(const std::function<std::optional<std::string>(const char*)>& env,
                           const std::function<std::optional<std::string>()>& host_name) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        if (auto value = env(name); value && quarn_json::utf8::is_valid(*value)) return *value;
    }
    // HOSTNAME is a shell variable that is rarely exported on Linux; ask the system.
    if (auto value = host_name(); value && !value->empty() && quarn_json::utf8::is_valid(*value))
        return *value;
    return "Quarn";
}

std::string core_name() {
    return core_name_from(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        },
        []() -> std::optional<std::string> {
            char buf[HOST_NAME_MAX + 1] = {};
            if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
            return std::string(buf);
        });
}

asio::awaitable<std::expected<std::optional<PairLan>, PairLanError>>
start_if_enabled(std::filesystem::path profile_dir, std::shared_ptr<registry::Registry> registry,
                 events::EventBus bus, std::shared_ptr<const ports::SecretStore> secrets,
                 std::shared_ptr<PairingBackend> backend) {
    using Result = std::expected<std::optional<PairLan>, PairLanError>;
    const auto setting = setting::LanSetting::read(profile_dir);
    if (!setting.enabled) co_return Result(std::optional<PairLan>{});
    if (!setting.bind) co_return std::unexpected(PairLanError(PairLanError::NoBindAddress{}));
    if (!secrets || !secrets->available())
        co_return std::unexpected(PairLanError(PairLanError::NoKeychain{}));
    const auto folder = profile_dir / "pairing";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) co_return std::unexpected(PairLanError(PairLanError::PairingFolder{ec}));

    auto service = backend->open(folder, core_name());
    if (!service)
        co_return std::unexpected(PairLanError(PairLanError::PairFailed{service.error()}));
    // The identity's key is in the keyring, which may wait on a busy bus or an unlock prompt:
    // asked on the blocking pool, not on the Core's threads.
    auto load = [backend, opened = *service, secrets] {
        return backend->load_identity(opened, secrets);
    };
    if (auto identity = co_await quarn_async::run_blocking(std::move(load)); !identity)
        co_return std::unexpected(PairLanError(PairLanError::PairFailed{identity.error()}));

    boost::system::error_code address_error;
    const auto address = asio::ip::make_address(*setting.bind, address_error);
    if (address_error)
        co_return std::unexpected(PairLanError(PairLanError::PairFailed{"invalid bind address"}));
    const asio::ip::tcp::endpoint endpoint(address, setting.port.value_or(setting::kDefaultPort));

    auto forward = std::make_shared<forward::RegistryForward>(registry, bus);
    auto channels = (*service)->desktop_channels();
    auto lan = co_await backend->serve_lan(endpoint, *service, forward, kLanBodyLimit);
    if (!lan) co_return std::unexpected(PairLanError(PairLanError::PairFailed{lan.error()}));

    if (auto registered = forward::register_channels(*registry, channels); !registered) {
        co_await (*lan)->shutdown();
        co_return std::unexpected(
            PairLanError(PairLanError::RegistrationFailed{registered.error()}));
    }

    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    // The completion handler keeps the signal alive until the relay has ended: a signal must
    // outlive the operation bound to its slot.
    auto [ended_tx, ended_rx] = quarn_async::oneshot<bool>();
    asio::co_spawn(strand, relay_notices((*service)->notices(), channels, bus),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [cancel, ended = std::move(ended_tx)](
                                           std::exception_ptr) mutable { ended.send(true); }));

    auto inner = std::make_unique<PairLan::Inner>(
        PairLan::Inner{std::move(*lan), std::move(*service), std::move(registry), strand, cancel,
                       std::move(ended_rx)});
    co_return Result(std::optional<PairLan>(PairLan(std::move(inner))));
}

} // namespace quarn_core::pair_lan
