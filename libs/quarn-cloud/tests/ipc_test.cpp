// The assistance errors and the channel argument readers: exactly the renderer's values pass,
// everything else fails with its short message.
#include "quarn_cloud/error.hpp"
#include "quarn_cloud/ipc.hpp"
#include "quarn_cloud/js.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace cloud_ipc_test {
namespace {

using quarn_cloud::CloudError;
using quarn_json::Value;
namespace ipc = quarn_cloud::ipc;
namespace ta = quarn_contract::text_assist;

Value json(std::string_view text) {
    auto v = quarn_json::parse(text);
    if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *v;
}

TEST(CloudError, DisplayAndKinds) {
    EXPECT_EQ(CloudError::cancelled().display(), "cancelled");
    EXPECT_TRUE(CloudError::cancelled().is_cancelled());
    EXPECT_EQ(CloudError::msg("a").display(), "a");
    EXPECT_EQ(CloudError::msg("a").kind(), CloudError::Kind::Msg);
    EXPECT_TRUE(CloudError::assist("b").is_assist());
    const auto io = CloudError::io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(io.kind(), CloudError::Kind::Io);
    EXPECT_EQ(io.display(), std::make_error_code(std::errc::permission_denied).message());
}

struct ScalarCase {
    std::string reader;
    std::string input; // JSON text
    bool ok;
    std::string message; // when !ok
};

// Each single-value reader by name, answering "" for a success.
std::string run_reader(const std::string& reader, const Value& v) {
    const auto text = [](const auto& r) { return r ? std::string() : r.error().display(); };
    if (reader == "cloud_task") return text(ipc::cloud_task(v));
    if (reader == "cloud_provider") return text(ipc::cloud_provider(v));
    if (reader == "assist_task") return text(ipc::assist_task(v));
    if (reader == "text_provider") return text(ipc::text_provider(v));
    if (reader == "local_host") return text(ipc::local_host(v));
    if (reader == "api_key") return text(ipc::api_key(v));
    if (reader == "enabled") return text(ipc::enabled(v));
    if (reader == "model_id") return text(ipc::model_id(&v));
    throw std::runtime_error("unknown reader " + reader);
}

TEST(CloudIpcReaders, AcceptExactlyTheRendererValues) {
    const std::string m181(181, 'm');
    const std::vector<ScalarCase> cases = {
        {"cloud_task", R"("song-ideas")", true, ""},
        {"cloud_task", R"("lyrics-assistance")", true, ""},
        {"cloud_task", R"("cover-generation")", true, ""},
        {"cloud_task", R"("Song-ideas")", false, "invalid cloud task"},
        {"cloud_task", "null", false, "invalid cloud task"},
        {"cloud_provider", R"("openrouter")", true, ""},
        {"cloud_provider", R"("imagerouter")", true, ""},
        {"cloud_provider", R"(" openrouter")", false, "invalid cloud provider"},
        {"assist_task", R"("lyrics-assistance")", true, ""},
        {"assist_task", R"("cover-generation")", false, "invalid assistance task"},
        {"text_provider", R"("local")", true, ""},
        {"text_provider", R"("imagerouter")", false, "invalid text provider"},
        {"local_host", R"("127.0.0.1")", true, ""},
        {"local_host", R"("localhost")", true, ""},
        {"local_host", R"("[::1]")", true, ""},
        {"local_host", R"("LOCALHOST")", false, "the local model address must be on this computer"},
        {"local_host", R"("::1")", false, "the local model address must be on this computer"},
        {"local_host", R"("192.168.1.2")", false,
         "the local model address must be on this computer"},
        {"api_key", R"("anything goes here")", true, ""},
        {"api_key", "12", false, "enter a valid API key"},
        {"api_key", "null", false, "enter a valid API key"},
        {"enabled", "true", true, ""},
        {"enabled", "false", true, ""},
        {"enabled", "1", false, "invalid enabled value"},
        {"enabled", "null", false, "invalid enabled value"},
        {"model_id", R"("")", true, ""},
        {"model_id", "\"" + std::string(180, 'm') + "\"", true, ""},
        {"model_id", "\"" + m181 + "\"", false, "invalid model selection"},
        {"model_id", "null", false, "invalid model selection"},
        {"model_id", "3", false, "invalid model selection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader + " " + c.input);
        const std::string got = run_reader(c.reader, json(c.input));
        if (c.ok) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
}

TEST(CloudIpcReaders, ValuesRead) {
    EXPECT_EQ(*ipc::cloud_task(json(R"("cover-generation")")),
              quarn_contract::cloud_providers::CloudTask::CoverGeneration);
    EXPECT_EQ(*ipc::local_host(json(R"("[::1]")")), ta::LocalHost::Ipv6Loopback);
    EXPECT_EQ(*ipc::api_key(json(R"("  sk-1 ")")), "  sk-1 ");
    EXPECT_EQ(*ipc::model_id(nullptr), std::nullopt);
    const Value empty = json(R"("")");
    auto present = ipc::model_id(&empty);
    ASSERT_TRUE(present && present->has_value());
    EXPECT_EQ(**present, "");
}

TEST(CloudIpcReaders, BoundedText) {
    namespace js = quarn_cloud::js;
    const Value empty = json(R"("")"), number = json("5"),
                at = json("\"" + std::string(10, 'a') + "\""),
                over = json("\"" + std::string(11, 'a') + "\""),
                wide = json(R"("\ud83c\udfb5abcdefgh")");
    EXPECT_EQ(js::bounded_text(&empty, 10), std::nullopt);
    EXPECT_EQ(js::bounded_text(&number, 10), std::nullopt);
    EXPECT_EQ(js::bounded_text(nullptr, 10), std::nullopt);
    EXPECT_EQ(js::bounded_text(&at, 10), std::string(10, 'a'));
    EXPECT_EQ(js::bounded_text(&over, 10), std::nullopt);
    // A character outside the basic plane counts two code units: 2 + 8 = 10.
    EXPECT_TRUE(js::bounded_text(&wide, 10).has_value());
    EXPECT_FALSE(js::bounded_text(&wide, 9).has_value());
}

struct RequestCase {
    std::string name;
    std::string input;
    std::string error; // empty: accepted
};

TEST(CloudIpcReaders, AssistRequestChecksInOrder) {
    const std::string topic1600(1600, 't'), topic1601(1601, 't');
    const std::vector<RequestCase> cases = {
        {"not an object", "5", "invalid assistance task"},
        {"bad task beats everything", R"({"task":"x","provider":"y","model":""})",
         "invalid assistance task"},
        {"bad provider", R"({"task":"song-ideas","provider":"imagerouter","model":"m"})",
         "invalid text provider"},
        {"no model", R"({"task":"song-ideas","provider":"local"})", "pick a model first"},
        {"empty model", R"({"task":"song-ideas","provider":"local","model":""})",
         "pick a model first"},
        {"model 181",
         R"({"task":"song-ideas","provider":"local","model":")" + std::string(181, 'm') + "\"}",
         "pick a model first"},
        {"seed number",
         R"({"task":"song-ideas","provider":"local","model":"m","brief":{"seed":4}})",
         "invalid seed"},
        {"song ideas without brief", R"({"task":"song-ideas","provider":"local","model":"m"})", ""},
        {"lyrics topic spaces",
         R"({"task":"lyrics-assistance","provider":"openrouter","model":"m","brief":{"topic":"   ","structure":"short"}})",
         "describe what the song is about"},
        {"lyrics topic 1601",
         R"({"task":"lyrics-assistance","provider":"openrouter","model":"m","brief":{"topic":")" +
             topic1601 + R"(","structure":"short"}})",
         "invalid topic"},
        {"lyrics no structure",
         R"({"task":"lyrics-assistance","provider":"openrouter","model":"m","brief":{"topic":"rain"}})",
         "invalid lyrics structure"},
        {"lyrics structure capitalised",
         R"({"task":"lyrics-assistance","provider":"openrouter","model":"m","brief":{"topic":"rain","structure":"Short"}})",
         "invalid lyrics structure"},
        {"lyrics mood number",
         R"({"task":"lyrics-assistance","provider":"openrouter","model":"m","brief":{"topic":"rain","structure":"full","mood":1}})",
         "invalid mood"},
        {"lyrics language too long",
         R"({"task":"lyrics-assistance","provider":"openrouter","model":"m","brief":{"topic":"rain","structure":"full","language":")" +
             std::string(161, 'l') + "\"}}",
         "invalid language"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ipc::assist_request(json(c.input));
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
            EXPECT_EQ(r.error().kind(), CloudError::Kind::Msg);
        }
    }

    auto lyrics = ipc::assist_request(json(
        R"({"task":"lyrics-assistance","provider":"local","model":" m ","brief":{"topic":")" +
        topic1600 + R"(","structure":"standard","mood":"  dark   and\tslow ","language":null}})"));
    ASSERT_TRUE(lyrics.has_value());
    EXPECT_EQ(lyrics->provider, ta::TextProviderId::Local);
    const auto& l = std::get<ta::LyricsRequest>(lyrics->request);
    EXPECT_EQ(l.model, " m "); // kept unchanged
    EXPECT_EQ(l.topic, std::string(400, 't'));
    EXPECT_EQ(l.structure, "standard");
    EXPECT_EQ(l.mood, "dark and slow");
    EXPECT_EQ(l.language, "");

    auto ideas = ipc::assist_request(
        json(R"({"task":"song-ideas","provider":"openrouter","model":"a/b","brief":"x"})"));
    ASSERT_TRUE(ideas.has_value());
    EXPECT_EQ(std::get<ta::SongIdeasRequest>(ideas->request).seed, "");
    EXPECT_EQ(std::get<ta::SongIdeasRequest>(ideas->request).model, "a/b");
}

} // namespace
} // namespace cloud_ipc_test
