// The start of LAN pairing in the Core composition: off is silent, every failure is one error
// event and no listener, a start is announced with the listener's own address; and without the
// pairing library a switched-on start stops with a clear text.
#include "quarn_desktop_lib/core_host.hpp"

#include "support.hpp"
#include "test_support.hpp"

#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/runtime.hpp"

#include "quarn_storage/secrets.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace {

using namespace quarn_desktop_lib::core_host;
using quarn_core::test::LogCapture;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;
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
    std::expected<std::shared_ptr<pl::PairService>, std::string> open(const fs::path&,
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

std::shared_ptr<pl::PairLan> start(const fs::path& profile, bool keychain_up,
                                   std::shared_ptr<pl::PairingBackend> backend,
                                   std::shared_ptr<quarn_core::registry::Registry> registry =
                                       quarn_core::registry::Registry::create()) {
    return vexlo_shell::core_start::run_sync([&] {
        return pair_glue::start(profile, registry, quarn_core::events::EventBus(),
                                std::make_shared<Keychain>(keychain_up), backend);
    });
}

std::vector<quarn_core::test::LoggedEvent> from_glue(const LogCapture& log) {
    std::vector<quarn_core::test::LoggedEvent> out;
    for (auto& e : log.events())
        if (e.target == "quarn_desktop_lib::core_host::pair_glue") out.push_back(e);
    return out;
}

TEST(LanPairingStart, OffIsSilentAndMakesNothing) {
    for (const char* setting :
         {static_cast<const char*>(nullptr), R"({"enabled":false})", "{not json"}) {
        TempDir dir;
        if (setting) {
            fs::create_directories(dir / "pairing");
            write_file(dir.path / "pairing" / "lan.json", setting);
        }
        LogCapture log;
        auto library = std::make_shared<Library>();
        EXPECT_EQ(start(dir.path, true, library), nullptr) << (setting ? setting : "<none>");
        EXPECT_TRUE(from_glue(log).empty()) << (setting ? setting : "<none>");
        if (!setting) {
            EXPECT_FALSE(fs::exists(dir / "pairing")) << "no folder made";
        }
    }
}

TEST(LanPairingStart, EachFailureIsOneErrorEventAndNoListener) {
    struct Case {
        const char* what;
        const char* setting;
        bool keychain_up;
        bool with_library;
        std::optional<std::string> serve_error;
        std::string error;
    };
    const Case cases[] = {
        {"no bind address", R"({"enabled":true})", true, true, std::nullopt,
         "LAN pairing is on but pairing/lan.json names no bind address"},
        {"no keychain", R"({"enabled":true,"bind":"192.168.1.5"})", false, true, std::nullopt,
         "LAN pairing needs the OS keychain, which is not available"},
        {"refused bind", R"({"enabled":true,"bind":"8.8.8.8"})", true, true,
         "refusing to bind 8.8.8.8:47600: the LAN listener only binds private addresses",
         "refusing to bind 8.8.8.8:47600: the LAN listener only binds private addresses"},
        {"no pairing library in this build", R"({"enabled":true,"bind":"192.168.1.5"})", true,
         false, std::nullopt, std::string(pair_glue::kNoPairingLibrary)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "pairing");
        write_file(dir.path / "pairing" / "lan.json", c.setting);
        LogCapture log;
        auto library = std::make_shared<Library>();
        library->serve_error = c.serve_error;
        auto lan = start(dir.path, c.keychain_up, c.with_library ? library : nullptr);
        EXPECT_EQ(lan, nullptr) << c.what;
        const auto events = from_glue(log);
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].level, quarn_core::tracing::Level::Error) << c.what;
        EXPECT_EQ(events[0].message, "LAN pairing is on but could not start; Core runs without it")
            << c.what;
        EXPECT_EQ(events[0].fields.at("error"), c.error) << c.what;
    }
}

TEST(LanPairingStart, AStartedListenerIsAnnouncedWithItsOwnAddressAndStops) {
    TempDir dir;
    fs::create_directories(dir / "pairing");
    write_file(dir.path / "pairing" / "lan.json", R"({"enabled":true,"bind":"192.168.1.5"})");
    LogCapture log;
    auto library = std::make_shared<Library>();
    auto registry = quarn_core::registry::Registry::create();
    auto lan = start(dir.path, true, library, registry);
    ASSERT_NE(lan, nullptr);
    const auto events = from_glue(log);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, quarn_core::tracing::Level::Info);
    EXPECT_EQ(events[0].message, "LAN pairing listener started");
    EXPECT_EQ(events[0].fields.at("addr"), "192.168.1.5:51234");
    for (auto name : pl::kPairChannels)
        EXPECT_TRUE(registry->handler(name)) << name;
    vexlo_shell::core_start::run_sync([lan] { return lan->shutdown(); });
    EXPECT_TRUE(*library->stopped);
    for (auto name : pl::kPairChannels)
        EXPECT_FALSE(registry->handler(name)) << name;
}

} // namespace
