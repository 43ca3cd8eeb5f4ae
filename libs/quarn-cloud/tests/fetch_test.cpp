// The registry fetch against a loopback HTTPS registry stub: entity tags and 304, the size cap,
// redirects, statuses, unusable replies, and the failure recorded on the provider.
#include "host_support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

namespace cloud_fetch_test {
namespace {

using cloud_host_support::HostRig;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_tls;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::write_file;
namespace cp = quarn_contract::cloud_providers;
namespace ch = quarn_cloud::host;

const std::string kOpenRouterModels =
    R"({"data":[{"id":"or/a","name":"A","architecture":{"input_modalities":["text"],"output_modalities":["text"]},)"
    R"("pricing":{"prompt":"0","completion":"0"}},{"id":"img","architecture":{"output_modalities":["image"]}}]})";
const std::string kImageRouterModels =
    R"({"data":[{"id":"ir/b","architecture":{"output_modalities":["image"]},"pricing":{"min":1,"average":2,"max":3}}]})";

// The registry's next reply, set by each test step.
class Registry {
public:
    Registry()
        : server_(
              [this](const StubRequest&) {
                  std::lock_guard lock(mutex_);
                  return next_;
              },
              test_tls()) {}
    void reply(StubReply r) {
        std::lock_guard lock(mutex_);
        next_ = std::move(r);
    }
    StubServer& server() { return server_; }

private:
    std::mutex mutex_;
    StubReply next_;
    StubServer server_;
};

StubReply ok(std::string body, quarn_storage::testing::net::Headers headers = {}) {
    StubReply r;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}
StubReply status(unsigned code) {
    StubReply r;
    r.status = code;
    return r;
}

class ModelRegistryFetch : public ::testing::Test {
protected:
    ModelRegistryFetch() {
        write_file(
            rig_.dir / "cloud-providers.json",
            R"({"version":1,"providers":{"openrouter":{"enabled":true},"imagerouter":{"enabled":true}}})");
        EXPECT_TRUE(rig_.secrets->set("cloud.openrouter.api-key", "sk-or-1").has_value());
        EXPECT_TRUE(rig_.secrets->set("cloud.imagerouter.api-key", "sk-ir-1").has_value());
        host_ = rig_.make({registry_.server().base_url(), registry_.server().base_url()});
    }
    quarn_cloud::CloudResult<cp::CloudProvidersSnapshot>
    fetch(cp::CloudProviderId p = cp::CloudProviderId::Openrouter) {
        return run_awaitable(host_->refresh_models(p));
    }
    std::optional<std::string> last_error(cp::CloudProviderId p = cp::CloudProviderId::Openrouter) {
        return quarn_cloud::store::parse_settings(
                   quarn_json::parse(read_file(rig_.dir / "cloud-providers.json")).value())
            .providers.at(p)
            .last_error;
    }

    HostRig rig_;
    Registry registry_;
    std::shared_ptr<ch::CloudProviderHost> host_;
};

TEST_F(ModelRegistryFetch, EntityTagRevalidation) {
    registry_.reply(ok(kOpenRouterModels, {{"ETag", "\"v1\""}}));
    auto first = fetch();
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_EQ(first->models.size(), 1u);
    EXPECT_TRUE(first->models[0].free);
    EXPECT_EQ(first->providers[0].status, cp::CloudProviderStatus::Ready);
    EXPECT_EQ(first->providers[0].cache_state, cp::CloudCacheState::Fresh);
    auto req = registry_.server().requests().back();
    EXPECT_EQ(req.path, "/api/v1/models");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-or-1");
    EXPECT_EQ(req.header("accept"), "application/json");
    EXPECT_EQ(req.count("if-none-match"), 0u);

    rig_.clock->fetch_add(5000);
    registry_.reply(status(304));
    auto second = fetch();
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(registry_.server().requests().back().header("if-none-match"), "\"v1\"");
    EXPECT_EQ(second->providers[0].last_updated_at, static_cast<std::int64_t>(rig_.clock->load()));
    EXPECT_EQ(quarn_json::to_value(second->models), quarn_json::to_value(first->models));
    const auto cache =
        quarn_json::parse(read_file(rig_.dir / "cloud-models-openrouter.json")).value();
    EXPECT_EQ(cache.at("etag"), "\"v1\"");
    EXPECT_EQ(cache.at("updatedAt").to_number<std::uint64_t>(), rig_.clock->load());
}

TEST_F(ModelRegistryFetch, ImageRouterPathAndLongEntityTag) {
    registry_.reply(ok(kImageRouterModels, {{"ETag", std::string(300, 't')}}));
    auto got = fetch(cp::CloudProviderId::Imagerouter);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(registry_.server().requests().back().target,
              "/v1/models?output_modalities=image&limit=500");
    EXPECT_EQ(registry_.server().requests().back().header("authorization"), "Bearer sk-ir-1");
    ASSERT_TRUE(fetch(cp::CloudProviderId::Imagerouter).has_value());
    EXPECT_EQ(registry_.server().requests().back().count("if-none-match"), 0u);
}

TEST_F(ModelRegistryFetch, FailuresAreRecordedAndTheCacheKept) {
    registry_.reply(ok(kOpenRouterModels));
    ASSERT_TRUE(fetch().has_value());
    const std::string cache_before = read_file(rig_.dir / "cloud-models-openrouter.json");

    StubReply declared = ok("{}", {{"Content-Length", "2000001"}});
    StubReply redirect = status(302);
    redirect.headers = {{"Location", "/elsewhere"}};
    struct Case {
        std::string name;
        StubReply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"401", status(401), "401 Unauthorized"},
        {"599", status(599), "599 "},
        {"500", status(500), "500 Internal Server Error"},
        {"not JSON", ok("<html>"), "provider returned invalid model data"},
        {"no usable model",
         ok(R"([{"id":"x"},{"id":"y","architecture":{"output_modalities":["Text"]}}])"),
         "provider returned no usable models"},
        {"declared too large", declared, "model response exceeds size limit"},
        {"redirect", redirect, "fetch failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry_.reply(c.reply);
        auto r = fetch();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(last_error(), c.error);
        EXPECT_EQ(read_file(rig_.dir / "cloud-models-openrouter.json"), cache_before);
        auto snap = run_awaitable(host_->snapshot());
        EXPECT_EQ(snap->providers[0].status, cp::CloudProviderStatus::OfflineCache);
        EXPECT_EQ(snap->providers[0].cache_state, cp::CloudCacheState::Offline);
    }
    // A success clears the recorded failure.
    registry_.reply(ok(kOpenRouterModels));
    ASSERT_TRUE(fetch().has_value());
    EXPECT_EQ(last_error(), std::nullopt);
}

// The registry's whole exchange has its fixed 15 s limit: a body that stops coming ends there.
TEST_F(ModelRegistryFetch, StalledReplyEndsAtTheLimit) {
    StubReply stalled = ok(kOpenRouterModels);
    stalled.stall_after = 10;
    registry_.reply(stalled);
    auto r = fetch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "This operation was aborted");
    EXPECT_EQ(last_error(), "This operation was aborted");
}

TEST_F(ModelRegistryFetch, NotModifiedWithoutCache) {
    registry_.reply(status(304));
    auto r = fetch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "304 Not Modified");
    auto snap = run_awaitable(host_->snapshot());
    EXPECT_EQ(snap->providers[0].status, cp::CloudProviderStatus::TestFailed);
}

TEST_F(ModelRegistryFetch, UnusableProviderSendsNothing) {
    ASSERT_TRUE(
        run_awaitable(host_->set_enabled(cp::CloudProviderId::Openrouter, false)).has_value());
    rig_.installed->erase(cp::CloudProviderId::Imagerouter);
    struct Case {
        cp::CloudProviderId provider;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {cp::CloudProviderId::Openrouter, "OpenRouter is disabled"},
             {cp::CloudProviderId::Imagerouter, "ImageRouter adapter is not installed"}}) {
        auto r = fetch(c.provider);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(last_error(c.provider), c.error);
    }
    ASSERT_TRUE(rig_.secrets->remove("cloud.openrouter.api-key").has_value());
    ASSERT_TRUE(
        run_awaitable(host_->set_enabled(cp::CloudProviderId::Openrouter, true)).has_value());
    EXPECT_EQ(fetch().error().display(), "add a OpenRouter API key first");
    EXPECT_EQ(registry_.server().request_count(), 0u);
}

} // namespace
} // namespace cloud_fetch_test
