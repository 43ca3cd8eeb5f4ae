#include "quarn_core/storage_ports.hpp"

#include "quarn_storage/secrets/memory.hpp"

#include <gtest/gtest.h>

namespace storage_ports_test {

namespace {

using namespace quarn_core;

TEST(StoragePorts, SecretsPassThroughAndErrorsBecomeTexts) {
    storage_ports::Secrets secrets(std::make_shared<quarn_storage::secrets::MemorySecretStore>());
    EXPECT_TRUE(secrets.available());
    ASSERT_TRUE(secrets.set("quarn.cloud.openrouter", "sk-1"));
    auto got = secrets.get("quarn.cloud.openrouter");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "sk-1");
    ASSERT_TRUE(secrets.remove("quarn.cloud.openrouter"));
    got = secrets.get("quarn.cloud.openrouter");
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

TEST(StoragePorts, CrashesAfterDiagnosticsAreGoneAreOnlyRedacted) {
    storage_ports::DiagnosticsCrashes crashes{std::weak_ptr<quarn_storage::diag::Diagnostics>{}};
    crashes.report_crash("panic", "boom"); // no service: nothing to report to, and no crash
    const std::string token(64, 'a');
    EXPECT_EQ(crashes.redact_text("token " + token).find(token), std::string::npos);
}

} // namespace

} // namespace storage_ports_test
