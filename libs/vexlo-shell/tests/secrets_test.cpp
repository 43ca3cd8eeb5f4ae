#include "vexlo_shell/secrets.hpp"

#include "quarn_storage/secrets/memory.hpp"

#include <gtest/gtest.h>

namespace secrets_test {

using namespace vexlo_shell::secrets;

namespace {

// A store whose every call fails the way an unreachable Secret Service does.
struct BrokenStore final : quarn_storage::secrets::SecretStore {
    bool available() const override { return false; }
    quarn_storage::secrets::SecretResult<std::optional<std::string>>
    get(std::string_view) const override {
        return std::unexpected(quarn_storage::secrets::SecretError::CredentialStore{"no bus"});
    }
    quarn_storage::secrets::SecretResult<void> set(std::string_view,
                                                   std::string_view) const override {
        return std::unexpected(quarn_storage::secrets::SecretError::CredentialStore{"no bus"});
    }
    quarn_storage::secrets::SecretResult<void> remove(std::string_view) const override {
        return std::unexpected(quarn_storage::secrets::SecretError::CredentialStore{"no bus"});
    }
};

std::shared_ptr<const quarn_storage::secrets::SecretStore> memory() {
    return std::make_shared<quarn_storage::secrets::MemorySecretStore>();
}

} // namespace

TEST(KeychainNames, ValidAndRefused) {
    for (const std::string& n :
         std::vector<std::string>{"pair.tls.key.v1", "a", "0", std::string(64, 'z'), "a-b_c.d"})
        EXPECT_TRUE(valid_name(n)) << n;
    for (const std::string& n : std::vector<std::string>{"", std::string(65, 'z'), "Abc", "-a",
                                                         ".a", "_a", "a b", "a/b", "a:b", "é"})
        EXPECT_FALSE(valid_name(n)) << n;
}

TEST(Keychain, SetGetDeleteOverOneService) {
    auto store = memory();
    Keychain shell("com.vexlovexlo.quarn", store);
    ASSERT_TRUE(shell.set("api.key", "s3cret"));
    EXPECT_EQ(shell.get("api.key").value(), std::optional<std::string>("s3cret"));
    ASSERT_TRUE(shell.remove("api.key"));
    EXPECT_EQ(shell.get("api.key").value(), std::nullopt);
    EXPECT_TRUE(shell.remove("never.stored"));
}

TEST(Keychain, InvalidNameNeverReachesTheStore) {
    Keychain k("svc", std::make_shared<BrokenStore>());
    for (std::string n : {"", "UPPER", "a/b"}) {
        EXPECT_EQ(k.get(n).error().display(), "invalid secret name");
        EXPECT_EQ(k.set(n, "v").error().display(), "invalid secret name");
        EXPECT_EQ(k.remove(n).error().display(), "invalid secret name");
    }
    EXPECT_EQ(k.get("ok").error().display(), "keychain error: no bus");
}

TEST(SecretServicePresence, NoBusMeansNoKeychain) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string keep = saved ? saved : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vexlo-test-bus", 1);
    EXPECT_FALSE(secret_service_present());
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace secrets_test
