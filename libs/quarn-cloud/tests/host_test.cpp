// The cloud provider host through its own interface: statuses and cache states, every settings
// change with its checks, keys, and the documents it must leave alone.
#include "host_support.hpp"

#include "quarn_json/reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cloud_host_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using cloud_host_support::HostRig;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::write_file;
namespace cp = quarn_contract::cloud_providers;
namespace ch = quarn_cloud::host;
using Snapshot = cp::CloudProvidersSnapshot;

constexpr std::uint64_t kDay = 86'400'000;

std::string model(std::string_view id, std::string_view provider, std::string_view output) {
    return fmt::format(
        R"({{"schemaVersion":1,"provider":"{}","id":"{}","name":"{}",)"
        R"("inputModalities":["text"],"outputModalities":["{}"],"supportedParameters":[],)"
        R"("sizes":[],"free":false,"privacyLabel":"x"}})",
        provider, id, id, output);
}

void write_cache(HostRig& rig, std::string_view provider, std::uint64_t at, std::string models) {
    write_file(rig.dir / fmt::format("cloud-models-{}.json", provider),
               fmt::format(R"({{"updatedAt":{},"models":[{}]}})", at, models));
}

void write_settings(HostRig& rig, std::string_view openrouter,
                    std::string_view imagerouter = "{}") {
    write_file(rig.dir / "cloud-providers.json",
               fmt::format(R"({{"version":1,"providers":{{"openrouter":{},"imagerouter":{}}}}})",
                           openrouter, imagerouter));
}

const cp::CloudProviderView& view(const Snapshot& s, cp::CloudProviderId id) {
    return s.providers.at(id == cp::CloudProviderId::Openrouter ? 0 : 1);
}

TEST(CloudProviderHost, FreshProfile) {
    HostRig rig;
    auto host = rig.make();
    auto snap = run_awaitable(host->snapshot());
    ASSERT_TRUE(snap.has_value()) << snap.error().display();
    EXPECT_EQ(
        quarn_json::to_string(quarn_json::to_value(*snap)),
        R"({"secureStorageAvailable":true,"providers":[)"
        R"({"id":"openrouter","name":"OpenRouter","status":"disabled","enabled":false,"hasKey":false,)"
        R"("tasks":{"song-ideas":false,"lyrics-assistance":false,"cover-generation":false},)"
        R"("consented":false,"cacheState":"empty"},)"
        R"({"id":"imagerouter","name":"ImageRouter","status":"disabled","enabled":false,"hasKey":false,)"
        R"("tasks":{"song-ideas":false,"lyrics-assistance":false,"cover-generation":false},)"
        R"("consented":false,"cacheState":"empty"}],"models":[],"defaults":{}})");
    // A snapshot writes nothing.
    EXPECT_TRUE(quarn_test::entries(rig.dir.path()).empty());
}

TEST(CloudProviderHost, StatusAndCacheState) {
    struct Case {
        std::string name;
        std::string settings;
        bool key;
        std::optional<std::uint64_t> cache_age;
        bool adapter = true;
        bool store_up = true;
        cp::CloudProviderStatus status;
        cp::CloudCacheState cache;
    };
    using S = cp::CloudProviderStatus;
    using C = cp::CloudCacheState;
    const std::vector<Case> cases = {
        {"ready without cache", R"({"enabled":true})", true, std::nullopt, true, true, S::Ready,
         C::Empty},
        {"a day old is fresh", R"({"enabled":true})", true, kDay, true, true, S::Ready, C::Fresh},
        {"a day and a millisecond is stale", R"({"enabled":true})", true, kDay + 1, true, true,
         S::OfflineCache, C::Stale},
        {"failed without cache", R"({"enabled":true,"lastError":"boom"})", true, std::nullopt, true,
         true, S::TestFailed, C::Empty},
        {"failed with cache", R"({"enabled":true,"lastError":"boom"})", true, 5, true, true,
         S::OfflineCache, C::Offline},
        {"no key", R"({"enabled":true})", false, 5, true, true, S::NeedsKey, C::Fresh},
        {"disabled", R"({"enabled":false})", true, 5, true, true, S::Disabled, C::Fresh},
        {"adapter missing", R"({"enabled":true})", true, 5, false, true, S::AdapterUnavailable,
         C::Fresh},
        {"no secure storage", R"({"enabled":true})", true, 5, true, false,
         S::SecureStorageUnavailable, C::Fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig;
        write_settings(rig, c.settings);
        if (c.key) {
            ASSERT_TRUE(rig.secrets->set("cloud.openrouter.api-key", "sk-1").has_value());
        }
        if (c.cache_age)
            write_cache(rig, "openrouter", rig.clock->load() - *c.cache_age,
                        model("m", "openrouter", "text"));
        if (!c.adapter) rig.installed->erase(cp::CloudProviderId::Openrouter);
        rig.secrets->up = c.store_up;
        auto snap = run_awaitable(rig.make()->snapshot());
        ASSERT_TRUE(snap.has_value()) << snap.error().display();
        const auto& v = view(*snap, cp::CloudProviderId::Openrouter);
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.cache_state, c.cache);
        EXPECT_EQ(v.has_key, c.key && c.store_up);
        EXPECT_EQ(snap->secure_storage_available, c.store_up);
        if (!c.store_up) {
            EXPECT_EQ(view(*snap, cp::CloudProviderId::Imagerouter).status,
                      S::SecureStorageUnavailable);
        }
        EXPECT_EQ(v.last_updated_at.has_value(), c.cache_age.has_value());
    }
}

TEST(CloudProviderHost, SettingsChangesAndTheirChecks) {
    HostRig rig;
    write_cache(rig, "openrouter", rig.clock->load(), model("or/text", "openrouter", "text"));
    write_cache(rig, "imagerouter", rig.clock->load(), model("ir/img", "imagerouter", "image"));
    auto host = rig.make();
    const auto error_of = [](const auto& r) { return r ? std::string() : r.error().display(); };

    EXPECT_EQ(error_of(run_awaitable(host->set_task(cp::CloudProviderId::Imagerouter,
                                                    cp::CloudTask::SongIdeas, true))),
              "ImageRouter does not provide this capability");
    EXPECT_EQ(error_of(run_awaitable(
                  host->set_task(cp::CloudProviderId::Openrouter, cp::CloudTask::SongIdeas, true))),
              "read and acknowledge the cloud privacy disclosure before enabling a capability");
    EXPECT_EQ(error_of(run_awaitable(host->set_task(cp::CloudProviderId::Openrouter,
                                                    cp::CloudTask::SongIdeas, false))),
              "");
    EXPECT_EQ(error_of(run_awaitable(host->acknowledge_consent(cp::CloudProviderId::Openrouter))),
              "");
    auto on = run_awaitable(
        host->set_task(cp::CloudProviderId::Openrouter, cp::CloudTask::LyricsAssistance, true));
    ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(
        view(*on, cp::CloudProviderId::Openrouter).tasks.at(cp::CloudTask::LyricsAssistance));

    struct DefaultCase {
        cp::CloudTask task;
        std::optional<std::string> model;
        std::string error;
    };
    for (const auto& c : std::vector<DefaultCase>{
             {cp::CloudTask::CoverGeneration, "or/text",
              "select a ImageRouter model for this default"},
             {cp::CloudTask::SongIdeas, "ir/img", "select a OpenRouter model for this default"},
             {cp::CloudTask::SongIdeas, "missing", "select a model from the cached registry"},
             {cp::CloudTask::SongIdeas, "or/text", ""},
             {cp::CloudTask::CoverGeneration, "ir/img", ""},
         }) {
        SCOPED_TRACE(c.model.value_or("-"));
        EXPECT_EQ(error_of(run_awaitable(host->set_default(c.task, c.model))), c.error);
    }
    auto cleared = run_awaitable(host->set_default(cp::CloudTask::CoverGeneration, std::string()));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->defaults,
              (std::map<cp::CloudTask, std::string>{{cp::CloudTask::SongIdeas, "or/text"}}));

    // What was changed is what a new host reads back.
    auto again = run_awaitable(rig.make()->snapshot());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(quarn_json::to_value(*again), quarn_json::to_value(*cleared));
}

TEST(CloudProviderHost, KeysAreCleanedStoredAndNeverInErrors) {
    HostRig rig;
    write_file(rig.dir / "cloud-provider-keys.json", R"({"openrouter":"enc:old"})");
    write_settings(rig,
                   R"({"enabled":true,"lastError":"401 Unauthorized","keyReentryNotified":true})");
    auto host = rig.make();
    for (const std::string& bad : std::vector<std::string>{
             "", "   ", "sk\nx", std::string(513, 'k'), std::string("a\0b", 3)}) {
        auto r = run_awaitable(host->save_key(cp::CloudProviderId::Openrouter, bad));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "enter a valid API key");
    }
    auto saved = run_awaitable(host->save_key(cp::CloudProviderId::Openrouter, "  sk-or\tv1  "));
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_EQ(rig.secrets->get("cloud.openrouter.api-key").value(), "sk-or\tv1");
    const auto& v = view(*saved, cp::CloudProviderId::Openrouter);
    EXPECT_TRUE(v.has_key);
    EXPECT_FALSE(v.last_error.has_value());
    EXPECT_EQ(v.status, cp::CloudProviderStatus::Ready);
    EXPECT_EQ(read_file(rig.dir / "cloud-provider-keys.json"), "{}");
    EXPECT_EQ(read_file(rig.dir / "cloud-providers.json").find("keyReentryNotified"),
              std::string::npos);

    auto removed = run_awaitable(host->remove_key(cp::CloudProviderId::Openrouter));
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(view(*removed, cp::CloudProviderId::Openrouter).status,
              cp::CloudProviderStatus::NeedsKey);

    rig.secrets->up = false;
    auto refused = run_awaitable(host->save_key(cp::CloudProviderId::Openrouter, "sk-2"));
    EXPECT_EQ(refused.error().display(), "secure key storage is unavailable on this system");

    EXPECT_EQ(ch::redact("a KEY b KEYKEY", "KEY"), "a [redacted] b [redacted][redacted]");
    EXPECT_EQ(ch::redact("abc", ""), "abc");
    EXPECT_EQ(ch::adapter_provider("vx.quarn.cloud.openrouter", "cloud-provider", "openrouter"),
              cp::CloudProviderId::Openrouter);
    EXPECT_EQ(ch::adapter_provider("vx.quarn.cloud.openrouter", "cloud-provider", "imagerouter"),
              std::nullopt);
    EXPECT_EQ(ch::adapter_provider("vx.quarn.cloud.imagerouter", "engine", "imagerouter"),
              std::nullopt);
}

TEST(CloudProviderHost, NewerSettingsStayByteForByte) {
    HostRig rig;
    const std::string newer =
        R"({"version":3,"providers":{"openrouter":{"enabled":true}},"more":{}})";
    write_file(rig.dir / "cloud-providers.json", newer);
    ASSERT_TRUE(rig.secrets->set("cloud.openrouter.api-key", "sk-1").has_value());
    auto host = rig.make();
    auto enabled = run_awaitable(host->set_enabled(cp::CloudProviderId::Openrouter, true));
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().display(), quarn_cloud::store::kNewerSettings);
    // The refused change stays in memory for this run.
    auto snap = run_awaitable(host->snapshot());
    ASSERT_TRUE(snap.has_value());
    EXPECT_TRUE(view(*snap, cp::CloudProviderId::Openrouter).enabled);
    (void)run_awaitable(host->acknowledge_consent(cp::CloudProviderId::Openrouter));
    (void)run_awaitable(host->save_key(cp::CloudProviderId::Openrouter, "sk-2"));
    (void)run_awaitable(host->remove_key(cp::CloudProviderId::Openrouter));
    (void)run_awaitable(host->fetch_and_report(cp::CloudProviderId::Openrouter)); // no key: fails
    EXPECT_EQ(read_file(rig.dir / "cloud-providers.json"), newer);
}

TEST(CloudProviderHost, SecretCallsAreMadeOutsideTheLock) {
    HostRig rig;
    auto host = rig.make();
    ASSERT_TRUE(run_awaitable(host->snapshot()).has_value()); // migration done
    rig.secrets->hold_set = true;
    std::optional<quarn_cloud::CloudResult<Snapshot>> saved;
    bool changed_meanwhile = false;
    run_awaitable([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                saved = co_await host->save_key(cp::CloudProviderId::Openrouter, "sk-slow");
            },
            asio::detached);
        asio::steady_timer t(ex);
        while (!rig.secrets->set_entered) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // The key write is stuck in the store; settings changes still go through.
        auto r = co_await host->set_enabled(cp::CloudProviderId::Openrouter, true);
        changed_meanwhile = r.has_value() && !saved.has_value();
        rig.secrets->release = true;
        while (!saved) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_TRUE(changed_meanwhile);
    ASSERT_TRUE(saved && saved->has_value());
    EXPECT_TRUE(view(**saved, cp::CloudProviderId::Openrouter).has_key);
}

} // namespace
} // namespace cloud_host_test
