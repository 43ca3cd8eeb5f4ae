// The start of LAN pairing in the Core composition: off is silent, every failure is one error
// event and no listener, a start is announced with the listener's own address; and without the
// pairing library a switched-on start stops with a clear text.
#include "quarn_desktop_lib/lan_pairing.hpp"

#include "pair_doubles.hpp"
#include "quarn_core_test/support.hpp"
#include "support.hpp"

#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/runtime.hpp"

#include <gtest/gtest.h>

namespace lan_pairing_test {

namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_core::test::LogCapture;
using quarn_desktop_test::Keychain;
using quarn_desktop_test::Library;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;
namespace pl = quarn_core::pair_lan;

std::shared_ptr<pl::PairLan> start(const fs::path& profile, bool keychain_up,
                                   std::shared_ptr<pl::PairingBackend> backend,
                                   std::shared_ptr<quarn_core::registry::Registry> registry =
                                       quarn_core::registry::Registry::create()) {
    return vexlo_shell::core_start::run_sync([&] {
        return lan_pairing::start(profile, registry, quarn_core::events::EventBus(),
                                  std::make_shared<Keychain>(keychain_up), backend);
    });
}

std::vector<quarn_core::test::LoggedEvent> from_lan_pairing(const LogCapture& log) {
    std::vector<quarn_core::test::LoggedEvent> out;
    for (auto& e : log.events())
        if (e.target == "quarn_desktop_lib::embedded_core::lan_pairing") out.push_back(e);
    return out;
}

TEST(LanPairingStart, OffIsSilentAndMakesNothing) {
    for (const char* setting :
         {static_cast<const char*>(nullptr), R"({"enabled":false})", "{not json"}) {
        TempDir dir;
        if (setting) {
            fs::create_directories(dir / "pairing");
            write_file(dir.path() / "pairing" / "lan.json", setting);
        }
        LogCapture log;
        auto library = std::make_shared<Library>();
        EXPECT_EQ(start(dir.path(), true, library), nullptr) << (setting ? setting : "<none>");
        EXPECT_TRUE(from_lan_pairing(log).empty()) << (setting ? setting : "<none>");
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
         false, std::nullopt, std::string(lan_pairing::kNoPairingLibrary)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "pairing");
        write_file(dir.path() / "pairing" / "lan.json", c.setting);
        LogCapture log;
        auto library = std::make_shared<Library>();
        library->serve_error = c.serve_error;
        auto lan = start(dir.path(), c.keychain_up, c.with_library ? library : nullptr);
        EXPECT_EQ(lan, nullptr) << c.what;
        const auto events = from_lan_pairing(log);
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
    write_file(dir.path() / "pairing" / "lan.json", R"({"enabled":true,"bind":"192.168.1.5"})");
    LogCapture log;
    auto library = std::make_shared<Library>();
    auto registry = quarn_core::registry::Registry::create();
    auto lan = start(dir.path(), true, library, registry);
    ASSERT_NE(lan, nullptr);
    const auto events = from_lan_pairing(log);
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

} // namespace lan_pairing_test
