// Text assistance through TextAssist: OpenRouter against a loopback HTTPS chat stub, the local
// branch against the fake local model server child, one request per task, cancel, and the
// sentences the user reads.
#include "host_support.hpp"
#include "quarn_cloud_test/fake_local_server.hpp"

#include "quarn_cloud/generate.hpp"

#include "quarn_json/reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace cloud_generate_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using cloud_host_support::HostRig;
using cloud_local_support::FakeLocalServer;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_tls;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::write_file;
namespace cg = quarn_cloud::generate;
namespace ta = quarn_contract::text_assist;
namespace cp = quarn_contract::cloud_providers;
using quarn_cloud::ipc::AssistCall;

std::string chat_reply(std::string_view content) {
    return fmt::format(R"({{"choices":[{{"message":{{"role":"assistant","content":"{}"}}}}]}})",
                       content);
}

AssistCall ideas(std::string model, ta::TextProviderId provider, std::string seed = "rain") {
    return {ta::SongIdeasRequest{.model = std::move(model), .seed = std::move(seed)}, provider};
}
AssistCall lyrics(std::string model, ta::TextProviderId provider) {
    return {ta::LyricsRequest{.model = std::move(model),
                              .topic = "rain",
                              .mood = "",
                              .language = "",
                              .structure = "short"},
            provider};
}

// A GPU that counts its holds and can refuse.
class CountingGpu final : public quarn_cloud::local_gpu::LocalGpu {
public:
    struct Hold final : quarn_cloud::local_gpu::GpuHold {
        explicit Hold(std::atomic<int>& n) : n_(n) { ++n_; }
        ~Hold() override { --n_; }
        std::atomic<int>& n_;
    };
    std::atomic<int> holds{0};
    std::atomic<int> peak{0};
    std::optional<std::string> refuse;
    std::expected<std::unique_ptr<quarn_cloud::local_gpu::GpuHold>, std::string>
    acquire(std::string) override {
        if (refuse) return std::unexpected(*refuse);
        auto h = std::make_unique<Hold>(holds);
        peak = std::max(peak.load(), holds.load());
        return h;
    }
};

class TextAssistTest : public ::testing::Test {
protected:
    TextAssistTest() : chat_([this](const StubRequest& r) { return answer(r); }, test_tls()) {
        write_file(rig_.dir / "cloud-providers.json",
                   R"({"version":1,"providers":{"openrouter":{"enabled":true,"consented":true,)"
                   R"("tasks":{"song-ideas":true,"lyrics-assistance":true}}}})");
        write_file(
            rig_.dir / "cloud-models-openrouter.json",
            fmt::format(
                R"({{"updatedAt":{},"models":[{{"schemaVersion":1,"provider":"openrouter","id":"or/a",)"
                R"("name":"A","inputModalities":["text"],"outputModalities":["text"],)"
                R"("supportedParameters":[],"sizes":[],"price":{{"inputPerMillion":1}}}}]}})",
                rig_.clock->load()));
        EXPECT_TRUE(rig_.secrets->set("cloud.openrouter.api-key", "sk-or-9").has_value());
        cloud_ = rig_.make();
        local_ = std::make_shared<quarn_cloud::local::LocalModelHost>(
            std::make_shared<quarn_cloud::local::FileLocalStore>(rig_.dir.path()), rig_.http);
        assist_ = std::make_shared<cg::TextAssist>(cloud_, local_, rig_.http,
                                                   chat_.base_url() + "/api/v1/chat/completions");
    }

    StubReply answer(const StubRequest& r) {
        StubReply reply;
        std::lock_guard lock(mutex_);
        const bool is_lyrics = r.body.find("\"max_tokens\":1200") != std::string::npos;
        reply.body = chat_reply(is_lyrics ? "Verse one\\nRain on the glass"
                                          : "Dream pop, hazy guitars, 90 bpm");
        if (is_lyrics && slow_lyrics_) reply.head_delay = 60s;
        if (raw_) reply.body = *raw_;
        return reply;
    }
    // Local model on, pointing at `server`, its models listed by a test connection.
    void use_local(const FakeLocalServer& server) {
        ASSERT_TRUE(run_awaitable(local_->set_enabled(true)).has_value());
        ASSERT_TRUE(run_awaitable(local_->configure(ta::LocalHost::Ipv4Loopback, server.port()))
                        .has_value());
        ASSERT_TRUE(run_awaitable(local_->test()).has_value());
    }
    quarn_cloud::CloudResult<ta::AssistOutcome> generate(AssistCall call) {
        return run_awaitable(assist_->generate(std::move(call)));
    }
    static std::string error_of(const quarn_cloud::CloudResult<ta::AssistOutcome>& r) {
        return r ? std::string() : r.error().display();
    }

    HostRig rig_;
    std::mutex mutex_;
    bool slow_lyrics_ = false;
    std::optional<std::string> raw_;
    StubServer chat_;
    std::shared_ptr<quarn_cloud::host::CloudProviderHost> cloud_;
    std::shared_ptr<quarn_cloud::local::LocalModelHost> local_;
    std::shared_ptr<cg::TextAssist> assist_;
};

TEST_F(TextAssistTest, OpenRouterRequest) {
    auto r = generate(ideas("or/a", ta::TextProviderId::Openrouter));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto& done = std::get<ta::AssistDone>(*r);
    EXPECT_EQ(done.text, "Dream pop, hazy guitars, 90 bpm");
    EXPECT_EQ(done.provider, ta::TextProviderId::Openrouter);
    EXPECT_EQ(done.model, "or/a");
    const auto req = chat_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/chat/completions");
    ASSERT_GE(req.headers.size(), 3u);
    EXPECT_EQ(req.header("authorization"), "Bearer sk-or-9");
    EXPECT_EQ(req.header("content-type"), "application/json");
    const auto body = quarn_json::parse(req.body).value();
    EXPECT_EQ(body.at("max_tokens").to_number<int>(), 200);
    EXPECT_EQ(quarn_json::to_string(body.at("provider")),
              R"({"allow_fallbacks":false,"data_collection":"deny"})");
    EXPECT_FALSE(assist_->running(ta::AssistTask::SongIdeas));
}

TEST_F(TextAssistTest, OpenRouterRefusals) {
    EXPECT_EQ(error_of(generate(ideas("or/missing", ta::TextProviderId::Openrouter))),
              "Pick a model from the OpenRouter registry.");
    raw_ = R"({"choices":[{"message":{"content":5}}]})";
    EXPECT_EQ(error_of(generate(ideas("or/a", ta::TextProviderId::Openrouter))),
              "The model sent a reply Quarn could not read. Try another model.");
    raw_ = chat_reply("<think>only reasoning</think>");
    EXPECT_EQ(error_of(generate(ideas("or/a", ta::TextProviderId::Openrouter))),
              "The model returned no usable text. Try again or pick another model.");
    raw_.reset();

    ASSERT_TRUE(run_awaitable(cloud_->set_task(cp::CloudProviderId::Openrouter,
                                               cp::CloudTask::LyricsAssistance, false))
                    .has_value());
    auto off = generate(lyrics("or/a", ta::TextProviderId::Openrouter));
    EXPECT_EQ(error_of(off), "Turn on this OpenRouter capability in Settings, Cloud providers.");
    EXPECT_TRUE(off.error().is_assist());
    auto options = run_awaitable(assist_->options(ta::AssistTask::LyricsAssistance)).value();
    EXPECT_EQ(options.providers[0].reason,
              "Turn on Lyrics assistance for OpenRouter in Settings, Cloud providers.");

    ASSERT_TRUE(rig_.secrets->remove("cloud.openrouter.api-key").has_value());
    EXPECT_EQ(error_of(generate(ideas("or/a", ta::TextProviderId::Openrouter))),
              "Add a OpenRouter API key first.");
    options = run_awaitable(assist_->options(ta::AssistTask::SongIdeas)).value();
    EXPECT_EQ(options.providers[0].reason, "Add an OpenRouter key in Settings, Cloud providers.");
    EXPECT_FALSE(options.providers[0].available);
    EXPECT_EQ(options.providers[1].reason,
              "Turn on Local model in Settings, then Test connection.");
}

TEST_F(TextAssistTest, NoCachedTextModels) {
    std::filesystem::remove(rig_.dir / "cloud-models-openrouter.json");
    auto fresh = rig_.make();
    cg::TextAssist assist(fresh, local_, rig_.http, chat_.base_url() + "/api/v1/chat/completions");
    auto options = run_awaitable(assist.options(ta::AssistTask::SongIdeas)).value();
    EXPECT_EQ(options.providers[0].reason,
              "Refresh OpenRouter models in Settings, Cloud providers.");
    auto r = run_awaitable(assist.generate(ideas("or/a", ta::TextProviderId::Openrouter)));
    EXPECT_EQ(error_of(r), "Pick a model from the OpenRouter registry.");
    EXPECT_EQ(chat_.request_count(), 0u);
}

TEST_F(TextAssistTest, OneRequestPerTaskAndCancel) {
    slow_lyrics_ = true;
    std::optional<quarn_cloud::CloudResult<ta::AssistOutcome>> first, second, other;
    run_awaitable([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                first = co_await assist_->generate(lyrics("or/a", ta::TextProviderId::Openrouter));
            },
            asio::detached);
        asio::steady_timer t(ex);
        while (chat_.request_count() == 0) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(assist_->running(ta::AssistTask::LyricsAssistance));
        auto options = co_await assist_->options(ta::AssistTask::LyricsAssistance);
        EXPECT_TRUE(options && options->running);
        second = co_await assist_->generate(lyrics("or/a", ta::TextProviderId::Openrouter));
        other = co_await assist_->generate(ideas("or/a", ta::TextProviderId::Openrouter));
        assist_->cancel(ta::AssistTask::LyricsAssistance);
        while (!first) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(error_of(*second), std::string(cg::kBusy));
    ASSERT_TRUE(other->has_value());
    EXPECT_TRUE(std::holds_alternative<ta::AssistDone>(**other));
    ASSERT_TRUE(first->has_value()) << first->error().display();
    EXPECT_TRUE(std::holds_alternative<ta::AssistCancelled>(**first));
    EXPECT_FALSE(assist_->running(ta::AssistTask::LyricsAssistance));
}

TEST_F(TextAssistTest, LocalRequests) {
    EXPECT_EQ(error_of(generate(ideas("llama3", ta::TextProviderId::Local))),
              "Turn on Local model in Settings first.");
    quarn_test::TempDir scratch;
    FakeLocalServer server({"--record", (scratch / "chat.jsonl").string(), "--chat-content",
                            "\"Lo-fi beats, vinyl crackle\""});
    use_local(server);
    auto gpu = std::make_shared<CountingGpu>();
    assist_->with_local_gpu(gpu);
    EXPECT_EQ(error_of(generate(ideas("mistral", ta::TextProviderId::Local))),
              "Pick a model from the listed local models.");

    auto r = generate(lyrics("qwen2", ta::TextProviderId::Local));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto& done = std::get<ta::AssistDone>(*r);
    EXPECT_EQ(done.provider, ta::TextProviderId::Local);
    EXPECT_FALSE(done.text.empty());
    EXPECT_EQ(gpu->peak.load(), 1);
    EXPECT_EQ(gpu->holds.load(), 0);
    const auto sent = quarn_json::parse(read_file(scratch / "chat.jsonl")).value();
    EXPECT_EQ(sent.at("max_tokens").to_number<int>(), 1200);
    EXPECT_EQ(sent.as_object().if_contains("provider"), nullptr);
    EXPECT_EQ(quarn_json::parse(read_file(rig_.dir / "local-model.json"))
                  .value()
                  .at("lastModel")
                  .as_string(),
              "qwen2");
    auto options = run_awaitable(assist_->options(ta::AssistTask::SongIdeas)).value();
    EXPECT_TRUE(options.providers[1].available);
    EXPECT_EQ(options.providers[1].default_model, "qwen2");
    EXPECT_EQ(options.providers[1].models.size(), 2u);

    gpu->refuse = "The GPU is busy with a take. The local model can write once it finishes.";
    auto refused = generate(ideas("llama3", ta::TextProviderId::Local));
    EXPECT_EQ(error_of(refused), *gpu->refuse);
    EXPECT_TRUE(refused.error().is_assist());
    // Nothing was sent for the refused request.
    std::size_t lines = 0;
    for (char c : read_file(scratch / "chat.jsonl"))
        lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 1u);
}

TEST_F(TextAssistTest, LocalCancelReleasesTheGpuAndRemembersNothing) {
    FakeLocalServer server({"--chat-delay", "60000"});
    use_local(server);
    auto gpu = std::make_shared<CountingGpu>();
    assist_->with_local_gpu(gpu);
    std::optional<quarn_cloud::CloudResult<ta::AssistOutcome>> outcome;
    int holds_while_running = -1;
    run_awaitable([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                outcome = co_await assist_->generate(ideas("llama3", ta::TextProviderId::Local));
            },
            asio::detached);
        asio::steady_timer t(ex);
        while (gpu->holds == 0 && !outcome) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        holds_while_running = gpu->holds;
        assist_->cancel(ta::AssistTask::SongIdeas);
        while (!outcome) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    }());
    EXPECT_EQ(holds_while_running, 1);
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE(std::holds_alternative<ta::AssistCancelled>(**outcome));
    EXPECT_EQ(gpu->holds.load(), 0);
    EXPECT_EQ(quarn_json::parse(read_file(rig_.dir / "local-model.json"))
                  .value()
                  .as_object()
                  .if_contains("lastModel"),
              nullptr);
}

TEST(TextAssistRules, BodiesRepliesAndSentences) {
    const std::string ideas_body =
        cg::TextAssist::body(ideas("m", ta::TextProviderId::Local).request, "m", false);
    EXPECT_TRUE(ideas_body.starts_with(R"({"model":"m","messages":[{"role":"system","content":)"));
    EXPECT_TRUE(ideas_body.ends_with(R"(],"max_tokens":200,"temperature":0.9,"stream":false})"))
        << ideas_body;
    const std::string lyrics_body =
        cg::TextAssist::body(lyrics("m", ta::TextProviderId::Openrouter).request, "m", true);
    EXPECT_TRUE(lyrics_body.ends_with(
        R"("max_tokens":1200,"temperature":0.9,"stream":false,"provider":{"allow_fallbacks":false,"data_collection":"deny"}})"));

    const auto reply = [](std::string_view text) {
        return cg::reply_text(quarn_json::parse(text).value());
    };
    EXPECT_EQ(reply(R"({"choices":[{"message":{"content":"hi"}}]})").value(), "hi");
    for (const auto* bad : {R"({"choices":[]})", R"({"choices":[{"message":{"content":5}}]})",
                            R"([])", R"({"choices":[{"text":"x"}]})"})
        EXPECT_EQ(reply(bad).error().display(),
                  "The model sent a reply Quarn could not read. Try another model.")
            << bad;

    EXPECT_EQ(cg::sentence(""), ".");
    EXPECT_EQ(cg::sentence("done."), "Done.");
    EXPECT_EQ(cg::sentence("ßtraße"), "SStraße.");
    const std::string cut = cg::sentence(std::string(300, 'a'));
    EXPECT_EQ(cut, "A" + std::string(179, 'a') + ".");
}

} // namespace
} // namespace cloud_generate_test
