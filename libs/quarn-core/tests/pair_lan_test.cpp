// LAN pairing start, channels, notice relay and stop, with the pairing library as a double.
#include "quarn_core/pair_lan.hpp"
#include "quarn_core/pair_lan/forward.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/oversized.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quarn_core::pair_lan::pair_lan_test {
namespace {

namespace fs = std::filesystem;

struct TempProfile {
    quarn_test::TempDir tmp;
    fs::path dir = tmp.path();
    void setting(const std::string& text) {
        fs::create_directories(dir / "pairing");
        std::ofstream(dir / "pairing" / "lan.json") << text;
    }
};

struct FakeChannels : DesktopChannels {
    boost::asio::awaitable<ChannelAnswer> call(std::string channel, registry::Args args) override {
        if (channel == "pair:open") {
            quarn_json::Object o;
            o.emplace("uri", "quarn-pair://x");
            o.emplace("code", "123456");
            co_return quarn_json::Value(std::move(o));
        }
        if (channel == "pair:revoke") {
            const auto& id = args.at(0);
            if (!id.is_string() || id.get_string().empty())
                co_return std::string("deviceId is invalid");
            co_return std::string("no such device");
        }
        if (channel == "pair:devices") co_return quarn_json::Value(quarn_json::Array{});
        co_return NoSuchChannel{};
    }
    events::Event notice_event(const quarn_json::Value& notice) const override {
        return events::Event{std::string(notice.at("topic").as_string()), notice.at("body")};
    }
};

// Notices fed by the test through a bus of their own.
struct FakeNotices : Notices {
    explicit FakeNotices(events::Subscription s) : sub(std::move(s)) {}
    events::Subscription sub;
    boost::asio::awaitable<Notice> next() override {
        auto r = co_await sub.receive();
        if (auto* e = std::get_if<events::EventPtr>(&r)) co_return Notice((*e)->event().payload);
        if (std::holds_alternative<events::Lagged>(r)) co_return Notice(NoticesMissed{});
        co_return Notice(NoticesClosed{});
    }
};

struct FakeService : PairService {
    std::shared_ptr<FakeChannels> channels = std::make_shared<FakeChannels>();
    std::optional<events::EventBus> notice_bus{events::EventBus(4)};
    std::shared_ptr<DesktopChannels> desktop_channels() override { return channels; }
    std::unique_ptr<Notices> notices() override {
        return std::make_unique<FakeNotices>(notice_bus->subscribe());
    }
};

struct FakeLan : RunningLan {
    std::atomic<bool>* stopped;
    boost::asio::ip::tcp::endpoint bound;
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return bound; }
    boost::asio::awaitable<void> shutdown() override {
        stopped->store(true);
        co_return;
    }
};

struct FakeBackend : PairingBackend {
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::optional<std::string> open_error, identity_error, serve_error;
    std::string opened_name;
    std::optional<boost::asio::ip::tcp::endpoint> served_at;
    std::size_t body_limit = 0;
    std::shared_ptr<CoreForward> forward;
    std::atomic<bool> lan_stopped{false};

    std::expected<std::shared_ptr<PairService>, std::string> open(const fs::path& folder,
                                                                  std::string name) override {
        EXPECT_TRUE(fs::is_directory(folder));
        opened_name = name;
        if (open_error) return std::unexpected(*open_error);
        return service;
    }
    std::expected<void, std::string>
    load_identity(const std::shared_ptr<PairService>&,
                  const std::shared_ptr<const ports::SecretStore>&) override {
        if (identity_error) return std::unexpected(*identity_error);
        return {};
    }
    boost::asio::awaitable<std::expected<std::unique_ptr<RunningLan>, std::string>>
    serve_lan(boost::asio::ip::tcp::endpoint address, std::shared_ptr<PairService>,
              std::shared_ptr<CoreForward> fwd, std::size_t limit) override {
        if (serve_error) co_return std::unexpected(*serve_error);
        served_at = address;
        body_limit = limit;
        forward = fwd;
        auto lan = std::make_unique<FakeLan>();
        lan->stopped = &lan_stopped;
        lan->bound = address;
        co_return std::unique_ptr<RunningLan>(std::move(lan));
    }
};

struct Keychain : ports::SecretStore {
    bool up = true;
    bool available() const override { return up; }
    std::expected<std::optional<std::string>, std::string> get(std::string_view) const override {
        return std::optional<std::string>{};
    }
    std::expected<void, std::string> set(std::string_view, std::string_view) const override {
        return {};
    }
    std::expected<void, std::string> remove(std::string_view) const override { return {}; }
};

TEST(LanSetting, ReadingTable) {
    struct Case {
        std::optional<std::string> file; // none: no file
        bool enabled;
        std::optional<std::string> bind;
        std::optional<std::uint16_t> port;
        bool warns;
    } cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt, false},
        {"not json", false, std::nullopt, std::nullopt, true},
        {"{}", false, std::nullopt, std::nullopt, false},
        {R"({"enabled":true,"bind":"192.168.1.5","port":47601,"extra":1})", true, "192.168.1.5",
         47601, false},
        {R"([true,"fd00::1"])", true, "fd00::1", std::nullopt, false},
        {R"({"enabled":"yes"})", false, std::nullopt, std::nullopt, true},
        {R"({"enabled":true,"bind":"not-an-ip"})", false, std::nullopt, std::nullopt, true},
        {R"({"enabled":true,"port":70000})", false, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("<no file>"));
        TempProfile profile;
        if (c.file) profile.setting(*c.file);
        test::LogCapture log;
        auto s = setting::LanSetting::read(profile.dir);
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.bind, c.bind);
        EXPECT_EQ(s.port, c.port);
        auto warnings = log.at(tracing::Level::Warn);
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(warnings[0].message, "pairing/lan.json is malformed; LAN pairing stays off");
            EXPECT_EQ(warnings[0].target, "quarn_core::pair_lan::setting");
            EXPECT_FALSE(warnings[0].fields.at("error").empty());
        }
    }
}

struct LanStart : ::testing::Test {
    test::Runtime rt;
    TempProfile profile;
    std::shared_ptr<registry::Registry> registry = registry::Registry::create();
    events::EventBus bus{64};
    std::shared_ptr<Keychain> keychain = std::make_shared<Keychain>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();

    std::expected<std::optional<PairLan>, PairLanError> start() {
        return rt.run(
            [&]() { return start_if_enabled(profile.dir, registry, bus, keychain, backend); });
    }
    registry::DispatchOutcome call(std::string channel,
                                   std::optional<std::string> device = std::nullopt) {
        return rt.run([&]() {
            registry::CallContext ctx;
            ctx.channel = channel;
            ctx.device = device;
            return registry->dispatch(std::move(ctx), registry::Args{});
        });
    }
};

TEST_F(LanStart, OffDoesNothing) {
    std::ofstream(profile.dir / "marker");
    fs::remove(profile.dir / "marker");
    {
        TempProfile other;
        auto r =
            rt.run([&]() { return start_if_enabled(other.dir, registry, bus, keychain, backend); });
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
        EXPECT_FALSE(fs::exists(other.dir / "pairing"));
    }
    profile.setting(R"({"enabled":false,"bind":"192.168.1.5","port":1234})");
    auto r = start();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(backend->served_at);
}

// A setting file of any size is no harm to the start: one far larger than a setting reads as one
// that cannot be read, and LAN pairing stays off.
TEST_F(LanStart, AnOversizedSettingKeepsPairingOff) {
    fs::create_directories(profile.dir / "pairing");
    quarn_test::make_sparse(profile.dir / "pairing" / "lan.json");
    quarn_test::under_address_limit([&] {
        auto r = start();
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
        EXPECT_FALSE(backend->served_at);
        EXPECT_EQ(fs::file_size(profile.dir / "pairing" / "lan.json"), quarn_test::kOversizedBytes);
    });
}

TEST_F(LanStart, StartErrorTable) {
    struct Case {
        std::string what, setting;
        bool keychain_up;
        std::optional<std::string> open_error, identity_error, serve_error;
        std::string error;
    } cases[] = {
        {"no bind",
         R"({"enabled":true})",
         true,
         {},
         {},
         {},
         "LAN pairing is on but pairing/lan.json names no bind address"},
        {"no keychain",
         R"({"enabled":true,"bind":"10.0.0.2"})",
         false,
         {},
         {},
         {},
         "LAN pairing needs the OS keychain, which is not available"},
        {"service",
         R"({"enabled":true,"bind":"10.0.0.2"})",
         true,
         "devices file version 9 is not supported by this build",
         {},
         {},
         "devices file version 9 is not supported by this build"},
        {"identity",
         R"({"enabled":true,"bind":"10.0.0.2"})",
         true,
         {},
         "TLS identity: bad key",
         {},
         "TLS identity: bad key"},
        {"listener",
         R"({"enabled":true,"bind":"8.8.8.8"})",
         true,
         {},
         {},
         "refusing to bind 8.8.8.8:47600: the LAN listener only binds private addresses",
         "refusing to bind 8.8.8.8:47600: the LAN listener only binds private addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        profile.setting(c.setting);
        keychain->up = c.keychain_up;
        backend = std::make_shared<FakeBackend>();
        backend->open_error = c.open_error;
        backend->identity_error = c.identity_error;
        backend->serve_error = c.serve_error;
        auto r = start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        for (auto name : kPairChannels)
            EXPECT_FALSE(registry->handler(name)) << name;
    }
}

TEST_F(LanStart, RunsTheChannelsRelaysNoticesAndStops) {
    profile.setting(R"({"enabled":true,"bind":"192.168.1.5"})");
    auto started = start();
    ASSERT_OK(started);
    ASSERT_TRUE(started->has_value());
    ASSERT_TRUE(backend->served_at);
    EXPECT_EQ(backend->served_at->port(), 47600);
    EXPECT_EQ(backend->served_at->address().to_string(), "192.168.1.5");
    EXPECT_EQ((*started)->local_endpoint(), *backend->served_at) << "the listener's own address";
    EXPECT_EQ(backend->body_limit, 8'388'608u);
    EXPECT_FALSE(backend->opened_name.empty());

    // The renderer gets the offer; a device gets refused before anything else.
    EXPECT_EQ(quarn_json::to_string(std::get<quarn_json::Value>(call("pair:open"))),
              R"({"uri":"quarn-pair://x","code":"123456"})");
    EXPECT_EQ(std::get<registry::HandlerError>(call("pair:open", "phone-1")).message,
              "pair channels are desktop-only");
    EXPECT_EQ(std::get<registry::HandlerError>(call("pair:revoke")).message, "deviceId is invalid");
    EXPECT_EQ(std::get<registry::HandlerError>(call("pair:close")).message,
              "No handler registered for 'pair:close'");

    // Device calls through the forwarder carry the device.
    ASSERT_TRUE(registry->register_handler(
        "queue:snapshot",
        [](registry::CallContext ctx,
           registry::Args) -> boost::asio::awaitable<registry::HandlerResult> {
            co_return quarn_json::Value(boost::json::string_view(ctx.device.value_or("none")));
        }));
    auto forwarded = rt.run([&]() {
        return backend->forward->invoke(DeviceCall{"queue:snapshot", "phone-7"}, registry::Args{});
    });
    EXPECT_EQ(std::get<quarn_json::Value>(forwarded), quarn_json::Value("phone-7"));
    auto unknown = rt.run([&]() {
        return backend->forward->invoke(DeviceCall{"no:such", "phone-7"}, registry::Args{});
    });
    EXPECT_TRUE(std::holds_alternative<registry::UnknownChannel>(unknown));
    auto media =
        rt.run([&]() { return backend->forward->track_path("01hzzzzzzzzzzzzzzzzzzzzzzz"); });
    EXPECT_FALSE(media);

    // Notices reach the Core's bus, and a device subscription sees them.
    auto device_events = backend->forward->subscribe();
    quarn_json::Object notice;
    notice.emplace("topic", "pair:claim");
    notice.emplace("body", quarn_json::Object{{"pairingId", "p1"}});
    backend->service->notice_bus->publish("n", quarn_json::Value(notice));
    auto got = rt.run([&]() { return device_events.receive(); });
    ASSERT_TRUE(std::holds_alternative<events::EventPtr>(got));
    EXPECT_EQ(std::get<events::EventPtr>(got)->text(),
              R"({"channel":"pair:claim","payload":{"pairingId":"p1"}})");

    auto running = std::make_shared<PairLan>(std::move(**started));
    rt.run([running]() { return running->shutdown(); });
    EXPECT_TRUE(backend->lan_stopped.load());
    for (auto name : kPairChannels)
        EXPECT_FALSE(registry->handler(name)) << name;
    // The relay has stopped and let go of its subscription: notices no longer reach the bus.
    EXPECT_EQ(backend->service->notice_bus->receiver_count(), 0u);
    auto after = bus.subscribe();
    backend->service->notice_bus->publish("n", quarn_json::Value(notice));
    EXPECT_FALSE(after.try_receive());
}

TEST_F(LanStart, FailedRegistrationRemovesWhatItAddedAndStopsTheListener) {
    profile.setting(R"({"enabled":true,"bind":"192.168.1.5"})");
    ASSERT_TRUE(registry->register_handler("pair:devices",
                                           [](registry::CallContext, registry::Args)
                                               -> boost::asio::awaitable<registry::HandlerResult> {
                                               co_return quarn_json::Value("mine");
                                           }));
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Attempted to register a second handler for 'pair:devices'");
    EXPECT_TRUE(backend->lan_stopped.load());
    for (auto name : {"pair:open", "pair:close", "pair:decide"})
        EXPECT_FALSE(registry->handler(name)) << name;
    EXPECT_TRUE(registry->handler("pair:devices")) << "the earlier handler stays";
}

TEST(CoreName, SourcesInOrder) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> host;
        std::string expected;
    } cases[] = {
        {{{"COMPUTERNAME", "DESK"}, {"HOSTNAME", "h"}}, "sys", "DESK"},
        {{{"COMPUTERNAME", ""}}, "sys", ""},
        {{{"HOSTNAME", "h"}}, "sys", "h"},
        {{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "h"}}, "sys", "h"},
        {{}, "studio-pc", "studio-pc"},
        {{}, std::nullopt, "Quarn"},
        {{}, "", "Quarn"},
    };
    for (const auto& c : cases) {
        auto name = core_name_from(
            [&](const char* key) -> std::optional<std::string> {
                auto it = c.env.find(key);
                if (it == c.env.end()) return std::nullopt;
                return it->second;
            },
            [&] { return c.host; });
        EXPECT_EQ(name, c.expected);
    }
    EXPECT_FALSE(core_name().empty());
}

} // namespace
} // namespace quarn_core::pair_lan::pair_lan_test
