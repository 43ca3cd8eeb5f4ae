#include "quarn_storage/secrets.hpp"
#include "quarn_storage/secrets/memory.hpp"

#include "quarn_async/blocking.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

namespace secrets_test {

namespace {

using namespace quarn_storage::secrets;
using quarn_storage::testing::run_awaitable;

// A store whose every call fails with a fixed error and counts its writes.
class FailingStore final : public SecretStore {
public:
    explicit FailingStore(SecretError error) : error_(std::move(error)) {}
    bool available() const override { return false; }
    SecretResult<std::optional<std::string>> get(std::string_view) const override {
        return std::unexpected(error_);
    }
    SecretResult<void> set(std::string_view, std::string_view) const override {
        ++writes;
        return std::unexpected(error_);
    }
    SecretResult<void> remove(std::string_view) const override { return std::unexpected(error_); }
    mutable int writes = 0;

private:
    SecretError error_;
};

TEST(SecretErrors, DisplayTexts) {
    struct Case {
        SecretError error;
        std::string text;
    } cases[] = {
        {SecretError::Unavailable{"no secret store was injected"},
         "secret storage is unavailable: no secret store was injected"},
        {SecretError::InvalidName{}, "invalid secret name"},
        {SecretError::TooLong{}, "secret is too long to store (1280 characters at most)"},
        {SecretError::CredentialStore{"keychain error: locked"},
         "credential store error: keychain error: locked"},
        {SecretError::Io{std::make_error_code(std::errc::permission_denied)},
         std::make_error_code(std::errc::permission_denied).message()},
        {SecretError::Corrupt{quarn_json::Error{"expected value", 1, 1}},
         "secret store file is corrupt: expected value at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.text);
}

TEST(SecretNames, FollowTheKeychainRule) {
    const std::string longest(64, 'a');
    const std::string too_long(65, 'a');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"pair.tls.key.v1", true},
        {"a", true},
        {"0", true},
        {longest, true},
        {"cloud.openrouter.api-key", true},
        {"a_b-c.d", true},
        {"", false},
        {too_long, false},
        {"Upper", false},
        {"-lead", false},
        {".lead", false},
        {"_lead", false},
        {"with space", false},
        {"a/b", false},
        {"a:b", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names::is_valid(c.name), c.valid) << c.name;
    EXPECT_EQ(names::cloud_provider_key("openrouter"), "cloud.openrouter.api-key");
    EXPECT_EQ(names::cloud_provider_key("imagerouter"), "cloud.imagerouter.api-key");
    EXPECT_EQ(names::cloud_provider_key("Not Checked"), "cloud.Not Checked.api-key");
}

TEST(MemorySecretStore, SetGetHasRemove) {
    const MemorySecretStore store;
    EXPECT_TRUE(store.available());
    EXPECT_EQ(store.has("k").value(), false);
    EXPECT_EQ(store.get("k").value(), std::nullopt);
    ASSERT_TRUE(store.set("k", "v1"));
    ASSERT_TRUE(store.set("k", "v2")); // replaces
    EXPECT_EQ(store.get("k").value(), "v2");
    EXPECT_EQ(store.has("k").value(), true);
    ASSERT_TRUE(store.remove("k"));
    EXPECT_EQ(store.has("k").value(), false);
    EXPECT_TRUE(store.remove("never-set")); // removing nothing is no failure
    for (const char* bad : {"", "Bad", "a b"}) {
        EXPECT_EQ(store.get(bad).error(), SecretError(SecretError::InvalidName{}));
        EXPECT_EQ(store.set(bad, "v").error(), SecretError(SecretError::InvalidName{}));
        EXPECT_EQ(store.remove(bad).error(), SecretError(SecretError::InvalidName{}));
        EXPECT_EQ(store.has(bad).error(), SecretError(SecretError::InvalidName{}));
    }
}

TEST(SecretLegacy, Classify) {
    struct Case {
        const char* text;
        legacy::LegacyValue value;
    } cases[] = {
        {"plain:sk-123", legacy::Plain{"sk-123"}},
        {"plain:", legacy::Plain{""}},
        {"plainx", legacy::Unrecognized{}},
        {"plain", legacy::Unrecognized{}},
        {"enc:", legacy::Encrypted{}},
        {"enc:abc", legacy::Encrypted{}},
        {"enc", legacy::Unrecognized{}},
        {"", legacy::Unrecognized{}},
        {"PLAIN:x", legacy::Unrecognized{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(legacy::classify(c.text), c.value) << c.text;
}

TEST(SecretLegacy, AdoptWritesOnlyNonEmptyPlainValuesIntoFreeNames) {
    struct Case {
        const char* stored; // nullptr: nothing stored before
        const char* legacy_value;
        legacy::LegacyAdoption outcome;
        const char* after; // nullptr: still nothing stored
    } cases[] = {
        {nullptr, "plain:sk-new", legacy::LegacyAdoption::Adopted, "sk-new"},
        {"sk-old", "plain:sk-new", legacy::LegacyAdoption::AlreadyStored, "sk-old"},
        {"sk-old", "enc:xyz", legacy::LegacyAdoption::AlreadyStored, "sk-old"},
        {nullptr, "plain:", legacy::LegacyAdoption::Unrecognized, nullptr},
        {nullptr, "enc:xyz", legacy::LegacyAdoption::Encrypted, nullptr},
        {nullptr, "sk-bare", legacy::LegacyAdoption::Unrecognized, nullptr},
    };
    for (const auto& c : cases) {
        const MemorySecretStore store;
        if (c.stored) {
            ASSERT_TRUE(store.set("cloud.x.api-key", c.stored));
        }
        auto outcome = legacy::adopt(store, "cloud.x.api-key", c.legacy_value);
        ASSERT_TRUE(outcome) << c.legacy_value;
        EXPECT_EQ(*outcome, c.outcome) << c.legacy_value;
        auto after = store.get("cloud.x.api-key").value();
        if (c.after)
            EXPECT_EQ(after, c.after) << c.legacy_value;
        else
            EXPECT_EQ(after, std::nullopt) << c.legacy_value;
    }
}

TEST(SecretLegacy, StoreErrorsPassThroughUnchanged) {
    const FailingStore failing(SecretError::CredentialStore{"bus gone"});
    EXPECT_EQ(failing.has("k").error(), SecretError(SecretError::CredentialStore{"bus gone"}));
    auto outcome = legacy::adopt(failing, "k", "plain:v");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), SecretError(SecretError::CredentialStore{"bus gone"}));
    EXPECT_EQ(failing.writes, 0);

    // a failing write is reported too
    class WriteFails final : public SecretStore {
    public:
        bool available() const override { return true; }
        SecretResult<std::optional<std::string>> get(std::string_view) const override {
            return std::optional<std::string>{};
        }
        SecretResult<void> set(std::string_view, std::string_view) const override {
            return std::unexpected(SecretError::CredentialStore{"locked"});
        }
        SecretResult<void> remove(std::string_view) const override { return {}; }
    } write_fails;
    EXPECT_EQ(legacy::adopt(write_fails, "k", "plain:v").error(),
              SecretError(SecretError::CredentialStore{"locked"}));
}

TEST(SecretOffThread, RunsOnTheBlockingPoolAndPassesResultsThrough) {
    auto store = std::make_shared<MemorySecretStore>();
    ASSERT_TRUE(store->set("k", "v"));
    const auto caller = std::this_thread::get_id();
    bool on_pool = false;
    std::thread::id ran_on;
    auto get = [store, &on_pool, &ran_on] {
        on_pool = quarn_async::on_blocking_pool_thread();
        ran_on = std::this_thread::get_id();
        return store->get("k");
    };
    auto value = run_awaitable(off_thread(std::move(get)));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "v");
    EXPECT_TRUE(on_pool);
    EXPECT_NE(ran_on, caller);

    auto bad = [store] { return store->set("Bad Name", "v"); };
    EXPECT_EQ(run_awaitable(off_thread(std::move(bad))).error(),
              SecretError(SecretError::InvalidName{}));
    auto has = [store] { return store->has("k"); };
    EXPECT_EQ(run_awaitable(off_thread(std::move(has))).value(), true);
}

TEST(SecretOffThread, AThrowingCallDidNotFinish) {
    auto throws = []() -> SecretResult<void> { throw std::runtime_error("boom"); };
    auto r = run_awaitable(off_thread(std::move(throws)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "credential store error: the credential store call did not finish");
}

TEST(SecretOffThread, AHungCallIsAbandonedAtTheDeadline) {
    // The call cannot return before the test releases it, so only the deadline can end the wait.
    auto release = std::make_shared<std::binary_semaphore>(0);
    auto finished = std::make_shared<std::latch>(1);
    auto hung = [release, finished]() -> SecretResult<std::optional<std::string>> {
        release->acquire();
        finished->count_down();
        return std::optional<std::string>{"late"};
    };
    auto r = run_awaitable(off_thread(std::move(hung), std::chrono::milliseconds(1)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SecretError(SecretError::CredentialStore{std::string(kDidNotFinish)}));
    // the abandoned call still ends cleanly once the store answers
    release->release();
    finished->wait();
}

} // namespace

} // namespace secrets_test
