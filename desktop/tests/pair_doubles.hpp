#pragma once
// Test doubles of the pairing library and of a keychain, for the LAN pairing start and the
// exit steps that stop it.
#include "quarn_core/pair_lan.hpp"
#include "quarn_storage/secrets.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quarn_desktop_test {

namespace pl = quarn_core::pair_lan;

class Keychain final : public quarn_storage::secrets::SecretStore {
public:
    explicit Keychain(bool up) : up_(up) {}
    bool available() const override { return up_; }
    quarn_storage::secrets::SecretResult<std::optional<std::string>>
    get(std::string_view) const override {
        return std::optional<std::string>{};
    }
    quarn_storage::secrets::SecretResult<void> set(std::string_view,
                                                   std::string_view) const override {
        return {};
    }
    quarn_storage::secrets::SecretResult<void> remove(std::string_view) const override {
        return {};
    }

private:
    bool up_;
};

struct QuietChannels final : pl::DesktopChannels {
    boost::asio::awaitable<pl::ChannelAnswer> call(std::string,
                                                   quarn_core::registry::Args) override {
        co_return pl::NoSuchChannel{};
    }
    quarn_core::events::Event notice_event(const quarn_json::Value& notice) const override {
        return quarn_core::events::Event{"pair:notice", notice};
    }
};

// No notice ever comes; the wait ends when the relay is cancelled at shutdown.
struct NoNotices final : pl::Notices {
    boost::asio::awaitable<pl::Notice> next() override {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
        boost::system::error_code ec;
        co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_return pl::Notice(pl::NoticesClosed{});
    }
};

struct Service final : pl::PairService {
    std::shared_ptr<pl::DesktopChannels> desktop_channels() override {
        return std::make_shared<QuietChannels>();
    }
    std::unique_ptr<pl::Notices> notices() override { return std::make_unique<NoNotices>(); }
};

struct Lan final : pl::RunningLan {
    boost::asio::ip::tcp::endpoint bound;
    std::shared_ptr<bool> stopped;
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return bound; }
    boost::asio::awaitable<void> shutdown() override {
        *stopped = true;
        co_return;
    }
};

// The pairing library as a test double: the port asked for is "in use", so the listener ends
// up on another one, as the library's fallback would.
struct Library final : pl::PairingBackend {
    std::optional<std::string> serve_error;
    std::shared_ptr<bool> stopped = std::make_shared<bool>(false);
    std::expected<std::shared_ptr<pl::PairService>, std::string> open(const std::filesystem::path&,
                                                                      std::string) override {
        return std::make_shared<Service>();
    }
    std::expected<void, std::string>
    load_identity(const std::shared_ptr<pl::PairService>&,
                  const std::shared_ptr<const quarn_core::ports::SecretStore>& secrets) override {
        if (!secrets || !secrets->available()) return std::unexpected(std::string("no keychain"));
        return {};
    }
    boost::asio::awaitable<std::expected<std::unique_ptr<pl::RunningLan>, std::string>>
    serve_lan(boost::asio::ip::tcp::endpoint address, std::shared_ptr<pl::PairService>,
              std::shared_ptr<pl::CoreForward>, std::size_t) override {
        if (serve_error) co_return std::unexpected(*serve_error);
        auto lan = std::make_unique<Lan>();
        lan->bound = boost::asio::ip::tcp::endpoint(address.address(), 51234);
        lan->stopped = stopped;
        co_return std::unique_ptr<pl::RunningLan>(std::move(lan));
    }
};

} // namespace quarn_desktop_test
