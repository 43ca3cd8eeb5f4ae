// The Secret Service store against a real D-Bus session. CTest runs this program three times:
// inside scripts/with-secret-service (a private session bus with an unlocked gnome-keyring;
// QUARN_TEST_SECRET_SERVICE=real), against a bus address that leads nowhere
// (QUARN_TEST_SECRET_SERVICE=no-bus), and against a bus that never answers, which the case makes
// itself (QUARN_TEST_SECRET_SERVICE=silent-bus). A suite named ...Real, ...NoBus or ...SilentBus
// needs that setting and is registered with it only; run by hand in another setting, its cases
// skip.
#include "quarn_storage/secrets/secret_service.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace quarn_storage::secrets;
using quarn_storage::testing::run_awaitable;

std::string mode() {
    const char* m = std::getenv("QUARN_TEST_SECRET_SERVICE");
    return m ? m : "";
}

#define REQUIRE_MODE(wanted, why)                                                                  \
    do {                                                                                           \
        if (mode() != (wanted)) GTEST_SKIP() << why;                                               \
    } while (false)

constexpr const char* kNoRealService =
    "no Secret Service session: run through scripts/with-secret-service with dbus-run-session "
    "and gnome-keyring installed";

TEST(SecretServiceStore, InvalidNamesNeverReachTheStore) {
    // Holds whatever the bus: a refused name fails before any D-Bus traffic.
    const SecretServiceStore store("com.vexlovexlo.quarn.test");
    const std::string too_long(65, 'a');
    for (const std::string& bad : {std::string(), too_long, std::string("Upper"), std::string("-a"),
                                   std::string(".a"), std::string("a b"), std::string("a/b")}) {
        EXPECT_EQ(store.get(bad).error(), SecretError(SecretError::InvalidName{})) << bad;
        EXPECT_EQ(store.set(bad, "v").error(), SecretError(SecretError::InvalidName{})) << bad;
        EXPECT_EQ(store.remove(bad).error(), SecretError(SecretError::InvalidName{})) << bad;
        EXPECT_EQ(store.has(bad).error(), SecretError(SecretError::InvalidName{})) << bad;
    }
}

TEST(SecretServiceStoreNoBus, WithoutABusCallsFailAsCredentialStoreErrors) {
    REQUIRE_MODE("no-bus", "runs only with a session bus address that leads nowhere");
    const SecretServiceStore store("com.vexlovexlo.quarn.test");
    EXPECT_TRUE(store.available());
    for (auto error : {store.get("pair.tls.key.v1").error(), store.set("a", "v").error(),
                       store.remove("a").error(), store.has("a").error()}) {
        ASSERT_TRUE(error.get_if<SecretError::CredentialStore>()) << error.display();
        EXPECT_TRUE(error.display().starts_with("credential store error: ")) << error.display();
        EXPECT_GT(error.display().size(), std::string("credential store error: ").size());
    }
}

TEST(SecretServiceStoreSilentBus, AHungBusIsGivenUpAtTheDeadline) {
    // In a process of its own: GLib keeps one session bus connection per process, and one that an
    // earlier case left failing on the old address can still be the one a later call is given.
    REQUIRE_MODE("silent-bus", "runs only in a process whose session bus is made by the case");
    // A socket that accepts connections and never answers: the bus handshake hangs, and only the
    // store's deadline can end the call.
    quarn_storage::testing::TempDir dir;
    const std::string path = (dir / "silent-bus").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    const std::string old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    const SecretServiceStore store("com.vexlovexlo.quarn.test", std::chrono::milliseconds(200));
    auto r = store.get("a");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SecretError(SecretError::CredentialStore{std::string(kDidNotFinish)}))
        << r.error().display();
}

TEST(SecretServiceStoreReal, StoresReplacesAndRemovesSecrets) {
    REQUIRE_MODE("real", kNoRealService);
    const SecretServiceStore store("com.vexlovexlo.quarn.test");
    const std::string name = "cloud.openrouter.api-key";
    ASSERT_TRUE(store.remove(name)) << "start clean";
    EXPECT_EQ(store.get(name).value(), std::nullopt);
    EXPECT_EQ(store.has(name).value(), false);

    ASSERT_TRUE(store.set(name, "sk-first"));
    EXPECT_EQ(store.get(name).value(), "sk-first");
    ASSERT_TRUE(store.set(name, "sk-second \xc3\xa9\xe2\x82\xac")); // replaces; any UTF-8 text
    EXPECT_EQ(store.get(name).value(), "sk-second \xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(store.has(name).value(), true);

    const std::string big(4096, 'k');
    ASSERT_TRUE(store.set("big", big));
    EXPECT_EQ(store.get("big").value(), big);

    ASSERT_TRUE(store.remove(name));
    EXPECT_EQ(store.get(name).value(), std::nullopt);
    EXPECT_EQ(store.has(name).value(), false);
    EXPECT_TRUE(store.remove(name)); // removing nothing is no failure
    EXPECT_TRUE(store.remove("big"));
}

TEST(SecretServiceStoreReal, EntriesAreSharedWithinAServiceAndSeparateAcrossServices) {
    REQUIRE_MODE("real", kNoRealService);
    const SecretServiceStore shell("com.vexlovexlo.quarn.test");
    const SecretServiceStore core("com.vexlovexlo.quarn.test");
    const SecretServiceStore other("com.vexlovexlo.other.test");
    ASSERT_TRUE(shell.set("pair.tls.key.v1", "from-shell"));
    EXPECT_EQ(core.get("pair.tls.key.v1").value(), "from-shell");
    EXPECT_EQ(other.get("pair.tls.key.v1").value(), std::nullopt);
    ASSERT_TRUE(other.set("pair.tls.key.v1", "other"));
    EXPECT_EQ(core.get("pair.tls.key.v1").value(), "from-shell");
    ASSERT_TRUE(core.remove("pair.tls.key.v1"));
    EXPECT_EQ(shell.get("pair.tls.key.v1").value(), std::nullopt);
    EXPECT_EQ(other.get("pair.tls.key.v1").value(), "other");
    ASSERT_TRUE(other.remove("pair.tls.key.v1"));
}

TEST(SecretServiceStoreReal, WorksThroughOffThread) {
    REQUIRE_MODE("real", kNoRealService);
    auto store = std::make_shared<const SecretServiceStore>("com.vexlovexlo.quarn.test");
    auto set = [store] { return store->set("token.a", "t0ken"); };
    ASSERT_TRUE(run_awaitable(off_thread(std::move(set))));
    auto get = [store] { return store->get("token.a"); };
    EXPECT_EQ(run_awaitable(off_thread(std::move(get))).value(), "t0ken");
    auto remove = [store] { return store->remove("token.a"); };
    EXPECT_TRUE(run_awaitable(off_thread(std::move(remove))));
}

} // namespace
