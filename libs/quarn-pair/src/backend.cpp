#include "quarn_pair/backend.hpp"

#include "quarn_pair/channels.hpp"
#include "quarn_pair/lan.hpp"
#include "quarn_pair/service.hpp"

#include "quarn_async/blocking.hpp"

#include <mutex>

namespace quarn_pair::backend {

namespace {

namespace core = quarn_core::pair_lan;
namespace asio = boost::asio;

// The desktop channels exist once the listener is bound; the Core asks for them before.
class Channels final : public core::DesktopChannels {
public:
    void bind(std::shared_ptr<channels::DesktopChannels> c) {
        std::lock_guard g(m_);
        inner_ = std::move(c);
    }
    asio::awaitable<core::ChannelAnswer> call(std::string channel,
                                              quarn_core::registry::Args args) override {
        auto inner = get();
        if (!inner) co_return core::ChannelAnswer(std::string("LAN pairing is not running"));
        // Decisions and revocations write the devices file.
        // Named, not a temporary of the co_await expression: g++ 12 destroys such a temporary
        // twice.
        auto job = [inner, channel, values = args.values()] {
            return inner->call(channel, values);
        };
        auto reply = co_await quarn_async::run_blocking(std::move(job));
        if (!reply) co_return core::NoSuchChannel{};
        if (!*reply) co_return core::ChannelAnswer(std::move(reply->error()));
        co_return core::ChannelAnswer(std::move(**reply));
    }
    quarn_core::events::Event notice_event(const quarn_json::Value& notice) const override {
        auto inner = get();
        auto decoded = service::types::notice_from_value(notice);
        if (!inner || !decoded) return {"pair:notice", notice};
        return inner->notice_event(*decoded);
    }

private:
    std::shared_ptr<channels::DesktopChannels> get() const {
        std::lock_guard g(m_);
        return inner_;
    }
    mutable std::mutex m_;
    std::shared_ptr<channels::DesktopChannels> inner_;
};

class Notices final : public core::Notices {
public:
    explicit Notices(quarn_core::events::Subscription s) : sub_(std::move(s)) {}
    asio::awaitable<core::Notice> next() override {
        auto r = co_await sub_.receive();
        if (auto* e = std::get_if<quarn_core::events::EventPtr>(&r))
            co_return core::Notice((*e)->event().payload);
        if (std::holds_alternative<quarn_core::events::Lagged>(r))
            co_return core::Notice(core::NoticesMissed{});
        co_return core::Notice(core::NoticesClosed{});
    }

private:
    quarn_core::events::Subscription sub_;
};

class Service final : public core::PairService {
public:
    explicit Service(std::shared_ptr<service::PairService> s) : inner(std::move(s)) {}
    std::shared_ptr<core::DesktopChannels> desktop_channels() override { return channels; }
    std::unique_ptr<core::Notices> notices() override {
        return std::make_unique<Notices>(inner->notices());
    }
    std::shared_ptr<service::PairService> inner;
    std::optional<tls::TlsIdentity> identity;
    std::shared_ptr<Channels> channels = std::make_shared<Channels>();
};

class Running final : public core::RunningLan {
public:
    explicit Running(lan::RunningLan lan) : lan_(std::move(lan)) {}
    asio::ip::tcp::endpoint local_endpoint() const override { return lan_.addr(); }
    asio::awaitable<void> shutdown() override { co_await lan_.shutdown(); }

private:
    lan::RunningLan lan_;
};

// The Core's forwarder with the track library's audio files.
class TrackForward final : public core::CoreForward {
public:
    TrackForward(std::shared_ptr<core::CoreForward> inner, TrackPath track_path)
        : inner_(std::move(inner)), track_path_(std::move(track_path)) {}
    asio::awaitable<quarn_core::registry::DispatchOutcome>
    invoke(core::DeviceCall call, quarn_core::registry::Args args) override {
        co_return co_await inner_->invoke(std::move(call), std::move(args));
    }
    quarn_core::events::Subscription subscribe() override { return inner_->subscribe(); }
    asio::awaitable<std::optional<std::filesystem::path>> track_path(std::string id) override {
        co_return co_await track_path_(std::move(id));
    }

private:
    std::shared_ptr<core::CoreForward> inner_;
    TrackPath track_path_;
};

class Backend final : public core::PairingBackend {
public:
    Backend(bool allow_loopback, TrackPath track_path)
        : allow_loopback_(allow_loopback), track_path_(std::move(track_path)) {}

    std::expected<std::shared_ptr<core::PairService>, std::string>
    open(const std::filesystem::path& folder, std::string core_name) override {
        auto opened = service::PairService::open(
            folder,
            service::types::PairDeps{std::move(core_name), std::make_shared<deps::SystemClock>(),
                                     std::make_shared<deps::OsEntropy>()});
        if (!opened) return std::unexpected(opened.error().display());
        return std::make_shared<Service>(std::move(*opened));
    }

    std::expected<void, std::string>
    load_identity(const std::shared_ptr<core::PairService>& service,
                  const std::shared_ptr<const quarn_core::ports::SecretStore>& secrets) override {
        auto* s = dynamic_cast<Service*>(service.get());
        if (!s || !secrets) return std::unexpected(std::string("LAN pairing is not available"));
        auto identity = s->inner->load_identity(*secrets);
        if (!identity) return std::unexpected(identity.error().display());
        s->identity = std::move(*identity);
        return {};
    }

    asio::awaitable<std::expected<std::unique_ptr<core::RunningLan>, std::string>>
    serve_lan(asio::ip::tcp::endpoint address, std::shared_ptr<core::PairService> service,
              std::shared_ptr<core::CoreForward> forward, std::size_t body_limit) override {
        using Result = std::expected<std::unique_ptr<core::RunningLan>, std::string>;
        auto* s = dynamic_cast<Service*>(service.get());
        if (!s || !s->identity) co_return Result(std::unexpect, "the TLS identity is not loaded");
        lan::LanOptions options{address, body_limit, true, allow_loopback_};
        if (track_path_) forward = std::make_shared<TrackForward>(std::move(forward), track_path_);
        auto running = co_await lan::serve_lan(options, s->inner, *s->identity, std::move(forward));
        if (!running) co_return Result(std::unexpect, running.error().display());
        const auto bound = running->addr();
        s->channels->bind(std::make_shared<channels::DesktopChannels>(
            *s->identity, std::vector<asio::ip::address>{bound.address()}, s->inner, bound.port(),
            allow_loopback_));
        co_return Result(std::make_unique<Running>(std::move(*running)));
    }

private:
    bool allow_loopback_;
    TrackPath track_path_;
};

} // namespace

std::shared_ptr<quarn_core::pair_lan::PairingBackend> make_backend(bool allow_loopback,
                                                                   TrackPath track_path) {
    return std::make_shared<Backend>(allow_loopback, std::move(track_path));
}

} // namespace quarn_pair::backend
