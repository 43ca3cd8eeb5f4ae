// Provider keys against a real Secret Service: run through scripts/with-secret-service, which
// starts a private D-Bus session with a fresh gnome-keyring (QUARN_TEST_SECRET_SERVICE=real).
#include "quarn_cloud/host.hpp"
#include "quarn_cloud/http.hpp"

#include "quarn_storage/secrets/secret_service.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cloud_secret_service_test {
namespace {

namespace cp = quarn_contract::cloud_providers;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::write_file;

bool real_service() {
    const char* m = std::getenv("QUARN_TEST_SECRET_SERVICE");
    return m != nullptr && std::string_view(m) == "real";
}

TEST(CloudKeysRealSecretService, SaveReadRemoveAndAdoption) {
    if (!real_service())
        GTEST_SKIP() << "no Secret Service session: run through scripts/with-secret-service";
    quarn_test::TempDir dir;
    write_file(dir / "cloud-provider-keys.json",
               R"({"imagerouter":"plain:sk-ir-legacy","openrouter":"enc:x"})");
    auto secrets = std::make_shared<quarn_storage::secrets::SecretServiceStore>(
        "com.vexlovexlo.quarn.cloud-test");
    auto client = quarn_storage::http::client::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto host = std::make_shared<quarn_cloud::host::CloudProviderHost>(
        std::make_shared<quarn_cloud::store::FileCloudStore>(dir.path()), secrets,
        std::make_shared<quarn_cloud::http::CloudHttpClient>(*client), [] {
            return std::set<cp::CloudProviderId>{cp::CloudProviderId::Openrouter,
                                                 cp::CloudProviderId::Imagerouter};
        });

    auto snap = run_awaitable(host->snapshot());
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    EXPECT_TRUE(snap->providers[1].has_key); // adopted from the old file
    EXPECT_EQ(run_awaitable(host->key(cp::CloudProviderId::Imagerouter)), "sk-ir-legacy");
    EXPECT_EQ(read_file(dir / "cloud-provider-keys.json"), "{\n \"openrouter\": \"enc:x\"\n}");

    auto saved = run_awaitable(host->save_key(cp::CloudProviderId::Openrouter, " sk-or-real "));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_TRUE(saved->providers[0].has_key);
    EXPECT_EQ(run_awaitable(host->key(cp::CloudProviderId::Openrouter)), "sk-or-real");
    EXPECT_EQ(read_file(dir / "cloud-provider-keys.json"), "{}");

    for (auto p : {cp::CloudProviderId::Openrouter, cp::CloudProviderId::Imagerouter}) {
        auto removed = run_awaitable(host->remove_key(p));
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        EXPECT_EQ(run_awaitable(host->key(p)), std::nullopt);
    }
}

} // namespace
} // namespace cloud_secret_service_test
