// Provider keys and the one-time move of the old keys file into the secret store, on real files
// with the in-memory secret store (and one that refuses every call).
#include "quarn_cloud/secret.hpp"

#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace cloud_secret_test {
namespace {

using quarn_test::LogCapture;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::TempDir;
using quarn_test::write_file;
namespace cs = quarn_cloud::secret;
namespace st = quarn_cloud::store;
namespace cp = quarn_contract::cloud_providers;
namespace sec = quarn_storage::secrets;

// A credential store that is not there: every call fails as unavailable.
class AbsentStore final : public sec::SecretStore {
public:
    bool available() const override { return false; }
    sec::SecretResult<std::optional<std::string>> get(std::string_view) const override {
        return std::unexpected(sec::SecretError::Unavailable{"no session bus"});
    }
    sec::SecretResult<void> set(std::string_view, std::string_view) const override {
        return std::unexpected(sec::SecretError::Unavailable{"no session bus"});
    }
    sec::SecretResult<void> remove(std::string_view) const override {
        return std::unexpected(sec::SecretError::Unavailable{"no session bus"});
    }
};

constexpr std::string_view kReentry = "the saved cloud provider key must be entered again";

class CloudKeysTest : public ::testing::Test {
protected:
    CloudKeysTest() : files_(dir_.path()), secrets_(std::make_shared<sec::MemorySecretStore>()) {}

    std::filesystem::path keys_path() const { return dir_ / "cloud-provider-keys.json"; }
    std::optional<std::string> stored(std::string_view name) const {
        return secrets_->get(name).value();
    }
    void migrate(cs::SecretStorePtr store = nullptr) {
        run_awaitable(cs::adopt_legacy(files_, store ? store : secrets_));
    }
    // No log event carries the text anywhere.
    void expect_not_logged(std::string_view text) const {
        for (const auto& e : log_.events())
            EXPECT_EQ(quarn_json::to_string(quarn_json::Value(e)).find(text), std::string::npos);
    }

    TempDir dir_;
    st::FileCloudStore files_;
    std::shared_ptr<sec::MemorySecretStore> secrets_;
    LogCapture log_;
    quarn_log::ScopedSink scoped_{log_.sink()};
};

TEST_F(CloudKeysTest, PlainMovesEncryptedIsReportedOnce) {
    write_file(keys_path(), R"({"openrouter":"plain:sk-or-secret-1","imagerouter":"enc:AAAA"})");
    migrate();
    EXPECT_EQ(stored("cloud.openrouter.api-key"), "sk-or-secret-1");
    EXPECT_EQ(stored("cloud.imagerouter.api-key"), std::nullopt);
    EXPECT_EQ(read_file(keys_path()), "{\n \"imagerouter\": \"enc:AAAA\"\n}");
    EXPECT_EQ(quarn_test::file_mode(keys_path()), 0600u);
    const auto warnings = log_.with_message(kReentry);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(warnings[0], "provider"), "imagerouter");
    const auto settings = st::parse_settings(run_awaitable(files_.load_settings()));
    EXPECT_EQ(settings.providers.at(cp::CloudProviderId::Imagerouter).key_reentry_notified, true);
    EXPECT_FALSE(settings.providers.at(cp::CloudProviderId::Openrouter).key_reentry_notified);
    expect_not_logged("sk-or-secret-1");

    // The next start: nothing logged, neither file rewritten.
    const std::string keys_before = read_file(keys_path());
    const std::string settings_before = read_file(dir_ / "cloud-providers.json");
    struct stat keys_st {
    }, settings_st{};
    ::stat(keys_path().c_str(), &keys_st);
    ::stat((dir_ / "cloud-providers.json").c_str(), &settings_st);
    migrate();
    EXPECT_EQ(log_.count(kReentry), 1u);
    EXPECT_EQ(read_file(keys_path()), keys_before);
    EXPECT_EQ(read_file(dir_ / "cloud-providers.json"), settings_before);
    struct stat keys_after {
    }, settings_after{};
    ::stat(keys_path().c_str(), &keys_after);
    ::stat((dir_ / "cloud-providers.json").c_str(), &settings_after);
    EXPECT_EQ(keys_after.st_ino, keys_st.st_ino);
    EXPECT_EQ(settings_after.st_ino, settings_st.st_ino);
}

TEST_F(CloudKeysTest, StoredEntryWinsOverPlainValue) {
    ASSERT_TRUE(secrets_->set("cloud.openrouter.api-key", "kept").has_value());
    write_file(keys_path(), R"({"openrouter":"plain:older"})");
    migrate();
    EXPECT_EQ(stored("cloud.openrouter.api-key"), "kept");
    EXPECT_EQ(read_file(keys_path()), "{}");
}

TEST_F(CloudKeysTest, UnusableValuesStayAndTheFileBecomesOwnerOnly) {
    const std::vector<std::string> files = {
        R"({"openrouter":"plain:","imagerouter":"sk-no-prefix"})",
        R"({"openrouter":12,"imagerouter":null})",
        R"({"openrouter":"plain:)" + std::string(2043, 'k') + "\"}",
        R"(["plain:sk"])",
    };
    for (const auto& content : files) {
        SCOPED_TRACE(content);
        write_file(keys_path(), content);
        ::chmod(keys_path().c_str(), 0644);
        migrate();
        EXPECT_EQ(read_file(keys_path()), content);
        EXPECT_EQ(stored("cloud.openrouter.api-key"), std::nullopt);
        EXPECT_EQ(log_.count(kReentry), 0u);
    }
    // A file that holds a counted value that stays is no longer readable by others.
    write_file(keys_path(), R"({"openrouter":"plain:"})");
    ::chmod(keys_path().c_str(), 0644);
    migrate();
    EXPECT_EQ(quarn_test::file_mode(keys_path()), 0600u);
    EXPECT_EQ(read_file(keys_path()), R"({"openrouter":"plain:"})");
}

TEST_F(CloudKeysTest, RewriteKeepsWhatIsNotAdopted) {
    write_file(keys_path(),
               R"({"other":1,"openrouter":"plain:sk-3","imagerouter":"sk-no-prefix"})");
    migrate();
    EXPECT_EQ(stored("cloud.openrouter.api-key"), "sk-3");
    EXPECT_EQ(read_file(keys_path()), "{\n \"other\": 1,\n \"imagerouter\": \"sk-no-prefix\"\n}");
    write_file(keys_path(), R"({"imagerouter":"enc:q","note":"keep"})");
    ASSERT_TRUE(
        run_awaitable(cs::drop_legacy(files_, cp::CloudProviderId::Imagerouter)).has_value());
    EXPECT_EQ(read_file(keys_path()), "{\n \"note\": \"keep\"\n}");
}

TEST_F(CloudKeysTest, FailingSecretStoreMovesNothing) {
    const std::string content = R"({"openrouter":"plain:sk-1","imagerouter":"enc:zz"})";
    write_file(keys_path(), content);
    migrate(std::make_shared<AbsentStore>());
    EXPECT_EQ(read_file(keys_path()), content);
    EXPECT_EQ(log_.count(kReentry), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cloud-providers.json"));
}

TEST_F(CloudKeysTest, LinkedKeysFileIsNeitherFollowedNorChanged) {
    const auto target = dir_ / "elsewhere.json";
    const std::string content = R"({"openrouter":"plain:sk-linked"})";
    write_file(target, content);
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, keys_path());
    migrate();
    EXPECT_EQ(stored("cloud.openrouter.api-key"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(keys_path()));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(quarn_test::file_mode(target), 0644u);
    // Dropping a value never writes through the link either.
    ASSERT_TRUE(
        run_awaitable(cs::drop_legacy(files_, cp::CloudProviderId::Openrouter)).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(keys_path()));
    EXPECT_EQ(read_file(target), content);
}

TEST_F(CloudKeysTest, DropLegacy) {
    write_file(keys_path(), R"({"openrouter":"enc:a","imagerouter":"enc:b"})");
    ASSERT_TRUE(
        run_awaitable(cs::drop_legacy(files_, cp::CloudProviderId::Openrouter)).has_value());
    EXPECT_EQ(read_file(keys_path()), "{\n \"imagerouter\": \"enc:b\"\n}");
    const auto inode = [&] {
        struct stat s {};
        ::stat(keys_path().c_str(), &s);
        return s.st_ino;
    };
    const auto before = inode();
    ASSERT_TRUE(
        run_awaitable(cs::drop_legacy(files_, cp::CloudProviderId::Openrouter)).has_value());
    EXPECT_EQ(inode(), before); // nothing to drop: not written
}

TEST(CloudKeys, ReadersAndFailures) {
    const auto v =
        quarn_json::parse(R"({"openrouter":"plain:x","imagerouter":"enc:","other":"plain:y"})");
    ASSERT_TRUE(v.has_value());
    const auto all = cs::legacy_values(*v);
    EXPECT_EQ(all.size(), 2u);
    const auto enc = cs::parse_keys(*v);
    ASSERT_EQ(enc.size(), 1u);
    EXPECT_EQ(enc.at(cp::CloudProviderId::Imagerouter), "enc:");
    EXPECT_TRUE(cs::legacy_values(quarn_json::Value("plain:x")).empty());
    EXPECT_EQ(cs::name(cp::CloudProviderId::Imagerouter), "cloud.imagerouter.api-key");

    const auto unavailable = cs::failure(sec::SecretError::Unavailable{"x"});
    EXPECT_EQ(unavailable.display(), "secure key storage is unavailable on this system");
    EXPECT_EQ(unavailable.kind(), quarn_cloud::CloudError::Kind::Msg);
    const auto unfinished =
        cs::failure(sec::SecretError::CredentialStore{std::string(sec::kDidNotFinish)});
    EXPECT_EQ(unfinished.display(),
              "credential store error: the credential store call did not finish");
    EXPECT_EQ(unfinished.kind(), quarn_cloud::CloudError::Kind::Io);

    auto store = std::make_shared<sec::MemorySecretStore>();
    ASSERT_TRUE(run_awaitable(cs::set(store, cp::CloudProviderId::Openrouter, "sk-2")).has_value());
    EXPECT_EQ(run_awaitable(cs::get(store, cp::CloudProviderId::Openrouter)).value(), "sk-2");
    ASSERT_TRUE(run_awaitable(cs::remove(store, cp::CloudProviderId::Openrouter)).has_value());
    EXPECT_EQ(run_awaitable(cs::get(store, cp::CloudProviderId::Openrouter)).value(), std::nullopt);
    auto absent = std::make_shared<AbsentStore>();
    EXPECT_EQ(run_awaitable(cs::get(absent, cp::CloudProviderId::Openrouter)).error().display(),
              "secure key storage is unavailable on this system");
    EXPECT_FALSE(run_awaitable(cs::available(absent)));
}

} // namespace
} // namespace cloud_secret_test
