// The Core's keychain store over the real Secret Service. CTest runs this program twice: inside
// scripts/with-secret-service (a private session bus with an unlocked gnome-keyring;
// QUARN_TEST_SECRET_SERVICE=real) and with a session bus address that leads nowhere
// (QUARN_TEST_SECRET_SERVICE=no-bus). A suite named ...Real or ...NoBus needs that setting and
// is registered with it only; run by hand in the other setting, its cases skip.
#include "quarn_desktop_lib/keychain_store.hpp"

#include "vexlo_shell/secrets.hpp"

#include "quarn_cloud/secret.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using quarn_desktop_lib::secrets::KeychainStore;

std::string mode() {
    const char* m = std::getenv("QUARN_TEST_SECRET_SERVICE");
    return m ? m : "";
}

#define REQUIRE_MODE(wanted)                                                                       \
    do {                                                                                           \
        if (mode() != (wanted))                                                                    \
            GTEST_SKIP() << "runs only with QUARN_TEST_SECRET_SERVICE=" << (wanted);               \
    } while (false)

TEST(KeychainStore, InvalidNamesFailBeforeAnyStoreAccess) {
    const KeychainStore store;
    for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("Upper"),
                                   std::string("-a"), std::string(".a"), std::string("_a"),
                                   std::string("a b"), std::string("a/b"), std::string("a:b")}) {
        EXPECT_EQ(store.get(bad).error().display(), "invalid secret name") << bad;
        EXPECT_EQ(store.set(bad, "v").error().display(), "invalid secret name") << bad;
        EXPECT_EQ(store.remove(bad).error().display(), "invalid secret name") << bad;
    }
}

TEST(KeychainStoreNoBus, WithoutASecretServiceItIsUnavailableAndEachCallSaysWhy) {
    REQUIRE_MODE("no-bus");
    const KeychainStore store;
    EXPECT_FALSE(store.available()) << "features that need a keychain can say there is none";
    // Every call fails as the question answers: unavailable, with the keychain's words after.
    for (auto error : {store.get("pair.tls.key.v1").error(), store.set("a", "v").error(),
                       store.remove("a").error()}) {
        EXPECT_TRUE(error.get_if<quarn_storage::secrets::SecretError::Unavailable>())
            << error.display();
        EXPECT_TRUE(error.display().starts_with("secret storage is unavailable: keychain error: "))
            << error.display();
        EXPECT_GT(error.display().size(),
                  std::string("secret storage is unavailable: keychain error: ").size());
    }
    // So removing a provider's key says what saving one says.
    const auto shared = std::make_shared<const KeychainStore>();
    const auto provider = quarn_contract::cloud_providers::CloudProviderId::Openrouter;
    auto removed = quarn_test::run_awaitable(quarn_cloud::secret::remove(shared, provider));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), "secure key storage is unavailable on this system");
    auto stored = quarn_test::run_awaitable(quarn_cloud::secret::set(shared, provider, "sk-1"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "secure key storage is unavailable on this system");
    // The shell's keychain says the same without the Core's prefix.
    const vexlo_shell::secrets::Keychain shell(std::string(quarn_desktop_lib::secrets::kService));
    EXPECT_TRUE(shell.get("a").error().display().starts_with("keychain error: "));
}

TEST(KeychainStoreReal, SetGetDeleteAgainstTheSecretService) {
    REQUIRE_MODE("real");
    const KeychainStore store;
    EXPECT_TRUE(store.available());
    for (const std::string& name : {std::string("pair.tls.key.v1"), std::string("a"),
                                    std::string("0"), std::string(64, 'z')}) {
        ASSERT_TRUE(store.set(name, "value of " + name)) << name;
        EXPECT_EQ(store.get(name).value(), std::optional<std::string>("value of " + name)) << name;
        EXPECT_TRUE(store.has(name).value()) << name;
        ASSERT_TRUE(store.set(name, "replaced")) << name;
        EXPECT_EQ(store.get(name).value(), std::optional<std::string>("replaced")) << name;
        ASSERT_TRUE(store.remove(name)) << name;
        EXPECT_EQ(store.get(name).value(), std::nullopt) << name;
        EXPECT_FALSE(store.has(name).value()) << name;
    }
    EXPECT_TRUE(store.remove("never.stored")) << "a missing entry counts as removed";
}

TEST(KeychainStoreReal, TheShellAndTheCoreSeeTheSameEntries) {
    REQUIRE_MODE("real");
    const KeychainStore core;
    const vexlo_shell::secrets::Keychain shell(std::string(quarn_desktop_lib::secrets::kService));
    ASSERT_TRUE(shell.set("api.key", "from the shell"));
    EXPECT_EQ(core.get("api.key").value(), std::optional<std::string>("from the shell"));
    ASSERT_TRUE(core.set("api.key", "from the core"));
    EXPECT_EQ(shell.get("api.key").value(), std::optional<std::string>("from the core"));
    ASSERT_TRUE(core.remove("api.key"));
    EXPECT_EQ(shell.get("api.key").value(), std::nullopt);
    // Another service's entry of the same name is not ours.
    const vexlo_shell::secrets::Keychain other("com.vexlovexlo.other");
    ASSERT_TRUE(other.set("api.key", "elsewhere"));
    EXPECT_EQ(core.get("api.key").value(), std::nullopt);
    ASSERT_TRUE(other.remove("api.key"));
}

} // namespace
