// A local text request holds the GPU through the real resource coordinator only while it runs:
// the coordinator's state before, during and after it, when it is cancelled or dropped, and a
// request the busy GPU refuses.
#include "quarn_core/wiring/cloud.hpp"

#include "quarn_cloud/generate.hpp"
#include "quarn_cloud/http.hpp"
#include "quarn_cloud_test/fake_local_server.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"

#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace cloud_gpu_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace co = quarn_sidecar::coordinator;
namespace ta = quarn_contract::text_assist;
using cloud_local_support::FakeLocalServer;
using quarn_cloud::ipc::AssistCall;
using quarn_test::run_awaitable;

using quarn_sidecar::testing::IdleDeps;

AssistCall ideas() {
    return {ta::SongIdeasRequest{.model = "llama3", .seed = "rain"}, ta::TextProviderId::Local};
}

asio::awaitable<void> until(const std::function<bool()>& done) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!done()) {
        t.expires_after(2ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

class LocalModelGpuTest : public ::testing::Test {
protected:
    // Text assistance whose local model is `server`, listed and switched on.
    std::shared_ptr<quarn_cloud::generate::TextAssist> assist(const FakeLocalServer& server) {
        auto client = quarn_storage::http::client::HttpClient::create();
        EXPECT_TRUE(client.has_value());
        auto http = std::make_shared<quarn_cloud::http::CloudHttpClient>(*client);
        auto cloud = std::make_shared<quarn_cloud::host::CloudProviderHost>(
            std::make_shared<quarn_cloud::store::FileCloudStore>(dir_.path()),
            std::make_shared<quarn_storage::secrets::MemorySecretStore>(), http,
            [] { return std::set<quarn_contract::cloud_providers::CloudProviderId>{}; });
        auto local = std::make_shared<quarn_cloud::local::LocalModelHost>(
            std::make_shared<quarn_cloud::local::FileLocalStore>(dir_.path()), http);
        EXPECT_TRUE(run_awaitable(local->set_enabled(true)).has_value());
        EXPECT_TRUE(run_awaitable(local->configure(ta::LocalHost::Ipv4Loopback, server.port()))
                        .has_value());
        EXPECT_TRUE(run_awaitable(local->test()).has_value());
        return std::make_shared<quarn_cloud::generate::TextAssist>(cloud, local, http);
    }

    quarn_test::TempDir dir_;
};

TEST_F(LocalModelGpuTest, HeldOnlyWhileTheRequestRuns) {
    FakeLocalServer fast;
    FakeLocalServer slow({"--chat-delay", "60000"});
    auto quick = assist(fast);
    auto stuck = assist(slow);
    std::optional<std::string> before, during, after_done, after_cancel, after_drop;
    bool cancelled = false, dropped = false;
    run_awaitable([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto coordinator = co::ResourceCoordinator::create(std::make_shared<IdleDeps>(), ex);
        auto gpu = std::make_shared<quarn_core::wiring::cloud::CoordinatorGpu>(coordinator);
        quick->with_local_gpu(gpu);
        stuck->with_local_gpu(gpu);
        before = coordinator.generation_refusal();

        auto done = co_await quick->generate(ideas());
        EXPECT_TRUE(done && std::holds_alternative<ta::AssistDone>(*done));
        after_done = coordinator.generation_refusal();

        // Cancelled while the server keeps it waiting.
        std::optional<quarn_cloud::CloudResult<ta::AssistOutcome>> outcome;
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { outcome = co_await stuck->generate(ideas()); },
            asio::detached);
        co_await until([&] { return coordinator.generation_refusal().has_value(); });
        during = coordinator.generation_refusal();
        stuck->cancel(ta::AssistTask::SongIdeas);
        co_await until([&] { return outcome.has_value(); });
        cancelled = outcome->has_value() && std::holds_alternative<ta::AssistCancelled>(**outcome);
        after_cancel = coordinator.generation_refusal();

        // Dropped: the waiter wins the race and the request's coroutine is destroyed.
        using namespace asio::experimental::awaitable_operators;
        auto raced = co_await (stuck->generate(ideas()) ||
                               until([&] { return coordinator.generation_refusal().has_value(); }));
        dropped = raced.index() == 1;
        after_drop = coordinator.generation_refusal();
    }());
    EXPECT_EQ(before, std::nullopt);
    EXPECT_EQ(after_done, std::nullopt);
    EXPECT_EQ(during, std::string(co::kLlmWritingSentence));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(after_cancel, std::nullopt); // a take waiting behind it may start now
    EXPECT_TRUE(dropped);
    EXPECT_EQ(after_drop, std::nullopt);
}

TEST_F(LocalModelGpuTest, BusyGpuRefusesAndNothingIsSent) {
    quarn_test::TempDir scratch;
    const auto record = scratch / "chat.jsonl";
    FakeLocalServer server({"--record", record.string()});
    auto text = assist(server);
    std::optional<quarn_cloud::CloudResult<ta::AssistOutcome>> refused;
    run_awaitable([&]() -> asio::awaitable<void> {
        auto coordinator = co::ResourceCoordinator::create(std::make_shared<IdleDeps>(),
                                                           co_await asio::this_coro::executor);
        text->with_local_gpu(
            std::make_shared<quarn_core::wiring::cloud::CoordinatorGpu>(coordinator));
        coordinator.note_generating(true);
        refused = co_await text->generate(ideas());
        coordinator.note_generating(false);
    }());
    ASSERT_FALSE(refused->has_value());
    EXPECT_TRUE(refused->error().is_assist());
    EXPECT_EQ(refused->error().display(), co::kLlmTakeSentence);
    EXPECT_FALSE(std::filesystem::exists(record));
}

} // namespace
} // namespace cloud_gpu_test
