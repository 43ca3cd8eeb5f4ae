#include "quarn_core/storage_ports.hpp"

#include "quarn_storage/logger.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace quarn_core;

using quarn_test::TempDir;

TEST(StoragePorts, CoreLogWritesTheStorageLoggersLines) {
    TempDir dir;
    auto logger = quarn_storage::logger::Logger::create(dir.path(), false);
    storage_ports::CoreLog sink(logger);
    sink.log(ports::LogLevel::Warn, "quarn core listening",
             {{"addr", quarn_json::Value("127.0.0.1:5")}, {"n", quarn_json::Value(3)}});
    const auto recent = logger->recent_events();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_NE(
        recent[0].find(R"("level":"warn","msg":"quarn core listening","addr":"127.0.0.1:5","n":3)"),
        std::string::npos)
        << recent[0];
    auto log_dir = logger->log_dir();
    ASSERT_TRUE(log_dir);
    std::ifstream file(*log_dir / "main.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("quarn core listening"), std::string::npos);
}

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
