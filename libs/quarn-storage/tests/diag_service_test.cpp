// The diagnostics service against a loopback stub of the diagnostics service: what it sends on
// demand and what the service answers, failures shown as they are, the upload address of the
// build, and the texts and rules the page relies on. Time passes only when a test says so.
#include "diag_service_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace diag_service_test {
namespace {

TEST_F(DiagTest, NothingIsSentWhileOff) {
    make(stub.url());
    EXPECT_EQ(diag->get_level(), DiagLevel::Off);
    auto r = send("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "diagnostics are off \xE2\x80\x94 turn them on in Settings first");
    logger->log(LogLevel::Error, "boom");
    diag->report_crash("panic", "bad");
    diag->stream_batch("tick");
    EXPECT_EQ(sleeper->calls(kTick), 0); // no periodic task either
    // Turning verbose on afterwards sends the next batch, proving nothing was queued before.
    diag->set_level(DiagLevel::Verbose);
    EXPECT_EQ(read_file(dir / "diag-level"), "verbose");
    diag->stream_batch("manual");
    ASSERT_TRUE(stub.wait_for(1));
    EXPECT_EQ(reasons(stub.uploads()), std::vector<std::string>{"manual"});
}

TEST_F(DiagTest, SendUploadsTheRedactedBundleAndRemembersTheReference) {
    set_level_file("errors\n");
    make(stub.url());
    fs::create_directories(dir / "logs");
    logger->info("opened /home/ann/song.wav", {{"prompt", Value("a secret prompt")}});
    auto r = send("my note");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->ref, "diag-00aa11");
    EXPECT_EQ(quarn_json::to_text(*r), R"({"ref":"diag-00aa11"})");
    EXPECT_EQ(diag->last_diag_ref(), "diag-00aa11");
    EXPECT_EQ(read_file(dir / "diag-last-ref"), "diag-00aa11");

    ASSERT_EQ(stub.count(), 1u);
    const Upload u = stub.uploads()[0];
    EXPECT_EQ(u.content_type, "application/gzip");
    EXPECT_EQ(u.content_encoding, "gzip");
    EXPECT_EQ(u.gzip_flags, std::string(1, '\0')); // no name, no comment
    EXPECT_EQ(u.json.at("schema"), Value(1));
    EXPECT_EQ(u.json.at("level"), Value("errors"));
    EXPECT_EQ(u.json.at("note"), Value("<omitted>"));
    EXPECT_EQ(u.json.at("installId").as_string(),
              quarn_storage::diag::bundle::get_install_id(dir.path()));
    const std::string tail(u.json.at("logs").as_object().at("main.log").as_string());
    EXPECT_NE(tail.find("/home/<user>/song.wav"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("a secret prompt"), std::string::npos) << tail;

    // The send is logged.
    const auto last = quarn_json::parse(logger->recent_events().back()).value().as_object();
    EXPECT_EQ(last.at("msg"), Value("diagnostics bundle sent"));
    EXPECT_EQ(last.at("ref"), Value("diag-00aa11"));
    EXPECT_EQ(last.at("level"), Value("errors"));
}

TEST_F(DiagTest, ServiceReplies) {
    set_level_file("verbose");
    make(stub.url());
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::optional<std::string> ref;    // success
        std::string error;                 // failure text
        std::optional<std::string> stored; // diag-last-ref afterwards
    };
    const Case cases[] = {
        {"accepted", 200, R"({"ok":true,"ref":"diag-00aa11"})", "diag-00aa11", "", "diag-00aa11"},
        {"truthy ok, odd reference not stored", 200, R"({"ok":1,"ref":"abc"})", "abc", "",
         "diag-00aa11"},
        {"empty reference", 200, R"({"ok":true,"ref":""})", std::nullopt, "upload rejected",
         "diag-00aa11"},
        {"error text", 200, R"({"ok":false,"error":"quota"})", std::nullopt, "quota",
         "diag-00aa11"},
        {"error false", 200, R"({"ok":false,"error":false})", std::nullopt, "false", "diag-00aa11"},
        {"error number", 200, R"({"ok":0,"ref":"diag-123456","error":1e21})", std::nullopt, "1e+21",
         "diag-00aa11"},
        {"error null", 200, R"({"ok":false,"error":null})", std::nullopt, "upload rejected",
         "diag-00aa11"},
        {"not an object", 200, "[1,2]", std::nullopt, "upload response was not JSON: not an object",
         "diag-00aa11"},
        {"not JSON", 200, "<html>", std::nullopt, "upload response was not JSON: ", "diag-00aa11"},
        {"server error", 503, R"({"ok":true,"ref":"diag-ffffff"})", std::nullopt,
         "upload failed: HTTP 503", "diag-00aa11"},
        {"another valid reference", 201, R"({"ref":"diag-abcdef12","ok":"yes"})", "diag-abcdef12",
         "", "diag-abcdef12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.set_reply(c.status, c.body);
        auto r = send();
        if (c.ref) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->ref, *c.ref);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
        EXPECT_EQ(diag->last_diag_ref(), c.stored);
    }
}

TEST_F(DiagTest, TransportAndSourceFailuresAreShownAsTheyAre) {
    set_level_file("errors");
    make(stub.url());
    StubReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "https://elsewhere.test/"}};
    stub.set_raw_reply(moved);
    auto refused = send();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DiagError(DiagError::Transport{"redirect refused"}));

    StubReply huge;
    huge.body = std::string(quarn_storage::diag::kUploadReplyCap + 1, ' ');
    stub.set_raw_reply(huge);
    auto too_large = send();
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().display(), "response too large");

    source->result = std::unexpected(std::string("hardware probe failed"));
    auto no_source = send();
    ASSERT_FALSE(no_source.has_value());
    EXPECT_EQ(no_source.error(), DiagError(DiagError::Source{"hardware probe failed"}));
    EXPECT_EQ(stub.count(), 2u);
}

TEST_F(DiagTest, WithoutAnAddressSendFailsAndBatchesStayHome) {
    set_level_file("verbose");
    make(std::nullopt);
    auto r = send("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Diagnostics uploads are not available in this build.");
    logger->log(LogLevel::Error, "boom");
    diag->report_crash("panic", "p");
    // Let any background work settle, then check the stub heard nothing.
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) >= 1; }));
    sleeper->advance(kGap);
    EXPECT_EQ(stub.count(), 0u);
}

TEST(DiagTruthiness, FollowsTheRenderer) {
    using quarn_storage::diag::truthy;
    const std::pair<std::optional<Value>, bool> cases[] = {
        {std::nullopt, false},
        {Value(nullptr), false},
        {Value(false), false},
        {Value(true), true},
        {Value(0), false},
        {Value(0u), false},
        {Value(-0.0), false},
        {Value(std::nan("")), false},
        {Value(0.5), true},
        {Value(-1), true},
        {Value(""), false},
        {Value("0"), true},
        {Value("false"), true},
        {Value(quarn_json::Array{}), true},
        {Value(quarn_json::Object{}), true},
    };
    for (const auto& [v, expected] : cases) {
        EXPECT_EQ(truthy(v), expected) << (v ? quarn_json::to_string(*v) : "absent");
    }
}

TEST(DiagErrors, DisplayTexts) {
    const std::pair<DiagError, std::string> cases[] = {
        {DiagError::Off{}, "diagnostics are off \xE2\x80\x94 turn them on in Settings first"},
        {DiagError::NotConfigured{}, "Diagnostics uploads are not available in this build."},
        {DiagError::Http{503}, "upload failed: HTTP 503"},
        {DiagError::Rejected{"quota"}, "quota"},
        {DiagError::Transport{"timed out"}, "timed out"},
        {DiagError::NotJson{"not an object"}, "upload response was not JSON: not an object"},
        {DiagError::Bundle{"missing field `app`"},
         "could not build the diagnostics bundle: missing field `app`"},
        {DiagError::Source{"no facts"}, "no facts"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

TEST(DiagReference, Pattern) {
    using quarn_storage::diag::is_diag_ref;
    const std::pair<std::string, bool> cases[] = {
        {"diag-00aa11", true},    {"diag-" + std::string(64, '0'), true},
        {"diag-12345", false},    {"diag-" + std::string(65, '0'), false},
        {"diag-ABCDEF", false},   {"Diag-abcdef", false},
        {"diag-abcdeg", false},   {" diag-abcdef", false},
        {"diag-abcdef\n", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(is_diag_ref(text), ok) << text;
}

// The upload address comes from the service endpoints of the build: an override in a build that is
// not official, nothing without one.
TEST(DiagEndpointOfEndpoints, FollowsTheBuildsServiceEndpoint) {
    using quarn_storage::endpoints::BuildKind;
    using quarn_storage::endpoints::Endpoints;
    std::map<std::string, std::string> env{{"QUARN_DIAG_ENDPOINT", "https://diag.example/up"}};
    auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    auto endpoint = quarn_storage::diag::diag_endpoint_of(
        std::make_shared<const Endpoints>(lookup, BuildKind::Unofficial));
    EXPECT_EQ(endpoint(), "https://diag.example/up");
    env.clear();
    EXPECT_EQ(endpoint(), std::nullopt);
}

} // namespace
} // namespace diag_service_test
