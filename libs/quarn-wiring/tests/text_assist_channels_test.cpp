// The text-assistance channels over a real Core server: lyrics and song ideas written by the fake
// local model server (a child process) and by the OpenRouter chat stub, the progress events of a
// running request, one request per helper, cancel, the options answer and bad requests.
#include "cloud_support.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <future>

namespace text_assist_channels_test {
namespace {

using namespace cloud_channels_support;
using cloud_local_support::FakeLocalServer;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;
using quarn_wiring_test::json;

std::string lyrics(std::string_view provider, std::string_view model) {
    return R"([{"task":"lyrics-assistance","provider":")" + std::string(provider) +
           R"(","model":")" + std::string(model) +
           R"(","brief":{"topic":"leaving town","structure":"short","mood":"wistful"}}])";
}
std::string ideas(std::string_view model) {
    return R"([{"task":"song-ideas","provider":"local","model":")" + std::string(model) +
           R"(","brief":{"seed":"rain"}}])";
}

class TextAssistChannels : public ::testing::Test, public CloudRig {
protected:
    void SetUp() override { start(); }

    // Local model on, pointed at `server`, its models listed.
    void use_local(const FakeLocalServer& server) {
        ASSERT_TRUE(data_of(call("local-model:set-enabled", "[true]")).is_object());
        ASSERT_TRUE(data_of(call("local-model:configure",
                                 "[\"127.0.0.1\"," + std::to_string(server.port()) + "]"))
                        .is_object());
        ASSERT_TRUE(data_of(call("local-model:test")).is_object());
    }
    bool running(const char* task) {
        return data_of(call("text-assist:options", std::string("[\"") + task + "\"]"))
            .at("running")
            .as_bool();
    }
    // The progress events of the helper since the last look.
    std::vector<Value> progress() { return drain(cloud::kProgressTopic); }
};

TEST_F(TextAssistChannels, TheLocalModelWritesLyricsAndReportsProgressWhileItRuns) {
    FakeLocalServer server({"--chat-content", "Headlights on wet roads", "--chat-delay", "1500"});
    use_local(server);
    progress();
    const auto started = std::chrono::steady_clock::now();
    auto done = data_of(call("text-assist:generate", lyrics("local", "qwen2")));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    EXPECT_EQ(done.at("status"), "done");
    EXPECT_NE(std::string(done.at("text").as_string()).find("Headlights on wet roads"),
              std::string::npos);
    EXPECT_EQ(done.at("provider"), "local");
    EXPECT_EQ(done.at("model"), "qwen2");
    EXPECT_FALSE(done.at("truncated").as_bool());

    const auto events = progress();
    ASSERT_GE(events.size(), 2u);
    // Reports while it writes, then one at the end; never more than about ten a second.
    EXPECT_LE(events.size(), static_cast<std::size_t>(took / 100 + 2));
    std::int64_t last = -1;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(e.at("task"), "lyrics-assistance");
        EXPECT_EQ(e.at("provider"), "local");
        EXPECT_EQ(e.at("state"), i + 1 == events.size() ? "done" : "writing");
        const auto elapsed = e.at("elapsedMs").to_number<std::int64_t>();
        EXPECT_GE(elapsed, last);
        last = elapsed;
    }
    EXPECT_GE(last, 1500);
    // The model used is remembered as the dialog's next default.
    EXPECT_EQ(data_of(call("local-model:snapshot")).at("lastModel"), "qwen2");
    const auto options = data_of(call("text-assist:options", R"(["lyrics-assistance"])"));
    EXPECT_EQ(options.at("providers").at(1).at("defaultModel"), "qwen2");
}

TEST_F(TextAssistChannels, OneRequestPerHelperAndCancelEndsItAsCancelled) {
    FakeLocalServer server({"--chat-delay", "60000"});
    use_local(server);
    EXPECT_TRUE(data_of(call("text-assist:cancel", R"(["lyrics-assistance"])")).is_null());
    progress();
    auto first = std::async(std::launch::async, [&] {
        return call("text-assist:generate", lyrics("local", "llama3"));
    });
    ASSERT_TRUE(quarn_test::eventually([&] { return running("lyrics-assistance"); }));
    EXPECT_FALSE(running("song-ideas"));
    EXPECT_EQ(error_of(call("text-assist:generate", lyrics("local", "llama3"))),
              "This helper is already writing. Wait for it or press Cancel.");
    // The other helper is free to run beside it (and is cancelled too, so nothing waits).
    auto other = std::async(std::launch::async,
                            [&] { return call("text-assist:generate", ideas("llama3")); });
    ASSERT_TRUE(quarn_test::eventually([&] { return running("song-ideas"); }));
    // A progress report of the running request arrives before it is cancelled.
    std::vector<Value> seen;
    ASSERT_TRUE(quarn_test::eventually([&] {
        for (auto& e : progress())
            seen.push_back(std::move(e));
        return seen.size() >= 2;
    }));

    EXPECT_TRUE(data_of(call("text-assist:cancel", R"(["lyrics-assistance"])")).is_null());
    EXPECT_EQ(data_of(first.get()), json(R"({"status":"cancelled"})"));
    EXPECT_FALSE(running("lyrics-assistance"));
    EXPECT_TRUE(running("song-ideas"));
    EXPECT_TRUE(data_of(call("text-assist:cancel", R"(["song-ideas"])")).is_null());
    EXPECT_EQ(data_of(other.get()), json(R"({"status":"cancelled"})"));

    for (auto& e : progress())
        seen.push_back(std::move(e));
    std::map<std::string, std::vector<std::string>> states;
    for (const auto& e : seen)
        states[std::string(e.at("task").as_string())].push_back(
            std::string(e.at("state").as_string()));
    // The refused second request reported nothing; each running one ended as cancelled.
    for (const char* task : {"lyrics-assistance", "song-ideas"}) {
        ASSERT_FALSE(states[task].empty()) << task;
        EXPECT_EQ(states[task].back(), "cancelled") << task;
        EXPECT_EQ(std::count(states[task].begin(), states[task].end(), "cancelled"), 1) << task;
    }
}

TEST_F(TextAssistChannels, OpenRouterWritesThroughItsChatWithTheSavedKey) {
    const std::string key = "sk-or-chat-99";
    for (const auto& [channel, args] : std::vector<std::pair<std::string, std::string>>{
             {"cloud-providers:save-key", R"(["openrouter",")" + key + R"("])"},
             {"cloud-providers:acknowledge-consent", R"(["openrouter"])"},
             {"cloud-providers:set-enabled", R"(["openrouter",true])"},
             {"cloud-providers:set-task", R"(["openrouter","song-ideas",true])"},
             {"cloud-providers:refresh-models", R"(["openrouter"])"}})
        ASSERT_TRUE(data_of(call(channel, args)).is_object()) << channel;
    // Lyrics assistance is still off for OpenRouter: the dialog is told why.
    const auto lyric_options = data_of(call("text-assist:options", R"(["lyrics-assistance"])"));
    EXPECT_FALSE(lyric_options.at("providers").at(0).at("available").as_bool());
    EXPECT_EQ(lyric_options.at("providers").at(0).at("reason"),
              "Turn on Lyrics assistance for OpenRouter in Settings, Cloud providers.");

    const auto options = data_of(call("text-assist:options", R"(["song-ideas"])"));
    ASSERT_TRUE(options.at("providers").at(0).at("available").as_bool());
    EXPECT_EQ(options.at("providers").at(0).at("models").at(0).at("id"), "or/writer");

    stub.set_chat("neon rain over a midnight city");
    const auto reply = call("text-assist:generate",
                            R"([{"task":"song-ideas","provider":"openrouter","model":"or/writer",)"
                            R"("brief":{"seed":"rain"}}])");
    const auto done = data_of(reply);
    EXPECT_EQ(done.at("status"), "done");
    EXPECT_EQ(done.at("text"), "neon rain over a midnight city");
    EXPECT_EQ(done.at("provider"), "openrouter");
    const auto sent = stub.requests().back();
    EXPECT_EQ(sent.path, "/api/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + key);
    EXPECT_EQ(json(sent.body).at("model"), "or/writer");
    EXPECT_EQ(quarn_json::to_string(reply).find(key), std::string::npos);
    for (const auto& e : progress())
        EXPECT_EQ(quarn_json::to_string(e).find(key), std::string::npos);

    // A model the registry does not list is refused with a sentence for the user.
    EXPECT_EQ(error_of(call("text-assist:generate",
                            R"([{"task":"song-ideas","provider":"openrouter","model":"or/gone",)"
                            R"("brief":{}}])")),
              "Pick a model from the OpenRouter registry.");
}

TEST_F(TextAssistChannels, OptionsTellWhyTheLocalModelCannotWriteYet) {
    auto local = [&] {
        return data_of(call("text-assist:options", R"(["song-ideas"])")).at("providers").at(1);
    };
    auto off = data_of(call("text-assist:options", R"(["song-ideas"])"));
    EXPECT_EQ(off.at("task"), "song-ideas");
    EXPECT_FALSE(off.at("running").as_bool());
    ASSERT_EQ(off.at("providers").as_array().size(), 2u);
    EXPECT_EQ(off.at("providers").at(0).at("id"), "openrouter");
    EXPECT_EQ(local().at("reason"), "Turn on Local model in Settings, then Test connection.");
    EXPECT_FALSE(local().at("available").as_bool());
    ASSERT_TRUE(data_of(call("local-model:set-enabled", "[true]")).is_object());
    EXPECT_EQ(local().at("reason"),
              "Use Test connection in Settings, Local model, to list your models.");
    EXPECT_EQ(local().at("models"), json("[]"));

    FakeLocalServer server;
    use_local(server);
    EXPECT_TRUE(local().at("available").as_bool());
    EXPECT_EQ(local().as_object().if_contains("reason"), nullptr);
    EXPECT_EQ(local().at("models").at(0), json(R"({"id":"llama3","name":"llama3","free":true})"));
    // Remembered from a request, then no longer listed: no default.
    ASSERT_EQ(data_of(call("text-assist:generate", ideas("qwen2"))).at("status"), "done");
    EXPECT_EQ(local().at("defaultModel"), "qwen2");
    FakeLocalServer fewer({"--models", "llama3"});
    ASSERT_TRUE(data_of(call("local-model:configure",
                             "[\"127.0.0.1\"," + std::to_string(fewer.port()) + "]"))
                    .is_object());
    ASSERT_TRUE(data_of(call("local-model:test")).is_object());
    EXPECT_EQ(local().as_object().if_contains("defaultModel"), nullptr);
}

TEST_F(TextAssistChannels, BadRequestsAreRefusedInOrderAndNothingIsSent) {
    quarn_test::TempDir scratch;
    const auto record = scratch / "chat.jsonl";
    FakeLocalServer server({"--record", record.string()});
    use_local(server);
    progress();
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "invalid assistance task"},
        {R"(["lyrics-assistance"])", "invalid assistance task"},
        {R"([{"task":"covers"}])", "invalid assistance task"},
        {R"([{"task":"lyrics-assistance"}])", "invalid text provider"},
        {R"([{"task":"lyrics-assistance","provider":"local"}])", "pick a model first"},
        {R"([{"task":"lyrics-assistance","provider":"local","model":""}])", "pick a model first"},
        {R"([{"task":"lyrics-assistance","provider":"local","model":")" + std::string(181, 'm') +
             R"("}])",
         "pick a model first"},
        {R"([{"task":"lyrics-assistance","provider":"local","model":"llama3","brief":{"topic":7}}])",
         "invalid topic"},
        {R"([{"task":"lyrics-assistance","provider":"local","model":"llama3","brief":{"topic":"  "}}])",
         "describe what the song is about"},
        {R"([{"task":"lyrics-assistance","provider":"local","model":"llama3","brief":{"topic":"x"}}])",
         "invalid lyrics structure"},
        {R"([{"task":"lyrics-assistance","provider":"local","model":"llama3","brief":{"topic":"x",)"
         R"("structure":"short","mood":false}}])",
         "invalid mood"},
        {R"([{"task":"song-ideas","provider":"local","model":"llama3","brief":{"seed":[]}}])",
         "invalid seed"},
        {R"([{"task":"song-ideas","provider":"local","model":"mistral","brief":{}}])",
         "Pick a model from the listed local models."},
    };
    for (const auto& [args, text] : cases)
        EXPECT_EQ(error_of(call("text-assist:generate", args)), text) << args;
    for (const char* channel : {"text-assist:options", "text-assist:cancel"})
        EXPECT_EQ(error_of(call(channel, R"(["lyrics"])")), "invalid assistance task") << channel;
    EXPECT_FALSE(std::filesystem::exists(record));
    // Only the request that reached the helper and failed there reports its end.
    const auto events = progress();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("state"), "failed");
    EXPECT_EQ(events[0].at("task"), "song-ideas");
}

} // namespace
} // namespace text_assist_channels_test
