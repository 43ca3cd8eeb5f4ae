// The sibling pair route: its checks in order, a grant after consent whose token passes the guard,
// rate limits, open questions and declines kept for every caller, the names in the question, a
// failing store, the intro secret, and the replies' shapes.
#include "vexlo_pair_support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace pair_test {
namespace {

std::string pair_body(const std::string& id = "com.example.sib",
                      const std::string& send = R"(["analysis.result"])") {
    return R"({"v":1,"nonce":"n-1","from":{"id":")" + id +
           R"(","name":"Sib","version":"1.0.0","apiVersion":1,"exe":"/opt/sib"},)"
           R"("verbs":{"send":)" +
           send + R"(,"receive":["track.open"]}})";
}

class ScriptedConsent final : public seams::Consent {
public:
    std::optional<seams::Decision> decision = seams::Decision::Allow; // none: answers late
    std::vector<ConsentRequest> asked;
    boost::asio::awaitable<seams::Decision> ask(ConsentRequest request) override {
        asked.push_back(request);
        if (!decision) {
            auto forever = std::make_shared<boost::asio::steady_timer>(
                co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            unanswered.push_back(forever);
            boost::system::error_code ec;
            co_await forever->async_wait(
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_return seams::Decision::Decline;
        }
        co_return *decision;
    }
    // The user answers the questions left open, too late for their requests.
    void answer_late() {
        for (auto& t : unanswered)
            t->cancel();
        unanswered.clear();
    }
    std::vector<std::shared_ptr<boost::asio::steady_timer>> unanswered;
};

struct Routes {
    TempDir dir;
    std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>();
    memo::Clock::time_point now = memo::Clock::time_point{} + std::chrono::hours(1000);
    std::shared_ptr<state::VexloRoutes> state;
    boost::asio::io_context io;

    explicit Routes(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
        state::VexloRoutes::Options options;
        options.now = [this] { return now; };
        options.consent_wait = wait;
        state = state::VexloRoutes::make(
            pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>()), std::nullopt,
            consent, options);
    }

    reply::RouteReply pair(const std::string& body, std::optional<std::string> intro = {}) {
        if (!intro) intro = state->intro();
        routes::HeaderFn header = [intro](std::string_view name) -> std::optional<std::string> {
            if (name == "x-vexlo-intro") return intro;
            return std::nullopt;
        };
        auto f = boost::asio::co_spawn(io, routes::pair(state, header, body, std::nullopt),
                                       boost::asio::use_future);
        // The consent that never answers keeps its timer: run only until the reply is there.
        io.restart();
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return f.get();
    }
};

std::string code_of(const reply::RouteReply& r) {
    const auto* c = r.body.as_object().if_contains("code");
    return c ? std::string(c->as_string()) : std::string();
}
std::string error_of(const reply::RouteReply& r) {
    const auto* c = r.body.as_object().if_contains("error");
    return c ? std::string(c->as_string()) : std::string();
}

TEST(VexloPairRoute, ChecksTheRequestInOrder) {
    Routes r;
    EXPECT_EQ(r.state->intro().size(), 64u);
    auto no_intro = r.pair(pair_body(), std::string("wrong"));
    EXPECT_EQ(no_intro.status, 401u);
    EXPECT_EQ(quarn_json::to_string(no_intro.body),
              R"({"ok":false,"error":"unauthorized","code":"unauthorized"})");
    struct Case {
        std::string body;
        unsigned status;
        std::string code;
        std::string error; // empty: not compared
    };
    std::string two_byte_name;
    for (int i = 0; i < 256; ++i)
        two_byte_name += "\xC3\xA9";
    auto with_name = [](const std::string& name) {
        auto b = pair_body();
        const auto at = b.find("\"Sib\"");
        return b.replace(at, 5, "\"" + name + "\"");
    };
    const std::string printable_msg =
        "from.name, from.version, from.exe and nonce must be 1-512 printable characters";
    std::vector<Case> cases = {
        {"{", 400, "bad_request", ""},
        {R"({"v":2,"nonce":"n","from":{"id":"a.b","name":"n","version":"1","apiVersion":1,"exe":"/x"},"verbs":{}})",
         400, "api_version_unsupported", "pair request v and from.apiVersion must be 1"},
        {pair_body("app"), 400, "bad_request", "from.id is not a vexlo id"},
        {pair_body("com.app."), 400, "bad_request", "from.id is not a vexlo id"},
        {with_name(std::string(513, 'a')), 400, "bad_request", printable_msg},
        {with_name("a\\tb"), 400, "bad_request", printable_msg},
        {pair_body("com.example.sib", R"(["foo.bar"])"), 400, "bad_request",
         "unknown verb \"foo.bar\""},
    };
    for (const auto& c : cases) {
        auto got = r.pair(c.body);
        EXPECT_EQ(got.status, c.status) << c.body;
        EXPECT_EQ(code_of(got), c.code) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(got), c.error) << c.body;
        }
    }
    EXPECT_TRUE(error_of(r.pair("{")).starts_with("pair request: "));
    EXPECT_TRUE(r.consent->asked.empty());
    // A 512-byte name of two-byte characters passes; empty verbs give no scopes.
    auto passes = r.pair(with_name(two_byte_name));
    EXPECT_EQ(passes.status, 200u) << quarn_json::to_string(passes.body);
    auto empty_verbs = r.pair(
        R"({"v":1,"nonce":"n","from":{"id":"com.e.v","name":"n","version":"1","apiVersion":1,"exe":"/x"},"verbs":{}})");
    ASSERT_EQ(empty_verbs.status, 200u);
    EXPECT_TRUE(empty_verbs.body.at("data").at("scopes").as_array().empty());
}

TEST(VexloPairRoute, GrantsAfterConsentAndTheTokenPassesTheGuard) {
    Routes r;
    auto granted = r.pair(pair_body());
    ASSERT_EQ(granted.status, 200u);
    const auto& data = granted.body.at("data").as_object();
    EXPECT_EQ(data.at("pairId").as_string().size(), 32u);
    const std::string token(data.at("token").as_string());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(quarn_json::to_string(data.at("scopes")), R"(["analysis.result"])");
    ASSERT_EQ(r.consent->asked.size(), 1u);
    const auto& asked = r.consent->asked[0];
    EXPECT_EQ(asked.app_id, "com.example.sib");
    EXPECT_EQ(asked.exe, "/opt/sib");
    EXPECT_EQ(asked.sends, std::vector<std::string>{"analysis.result"});
    EXPECT_EQ(asked.receives, std::vector<std::string>{"track.open"});
    EXPECT_FALSE(asked.verification);

    routes::HeaderFn bearer = [&](std::string_view n) -> std::optional<std::string> {
        if (n == "authorization") return "bearer " + token;
        return std::nullopt;
    };
    auto row = routes::sibling(*r.state, bearer);
    ASSERT_TRUE(std::holds_alternative<pairs::PairRow>(row));
    EXPECT_EQ(std::get<pairs::PairRow>(row).caller_id, "com.example.sib");

    auto unpaired = routes::unpair(*r.state, bearer);
    EXPECT_EQ(unpaired.status, 200u);
    EXPECT_EQ(quarn_json::to_string(unpaired.body.at("data")),
              R"({"pairId":")" + std::string(data.at("pairId").as_string()) + R"("})");
    auto again = routes::unpair(*r.state, bearer);
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(code_of(again), "device_revoked");
    EXPECT_EQ(error_of(again), "this pairing was revoked");
    routes::HeaderFn basic = [](std::string_view) -> std::optional<std::string> {
        return "Basic x";
    };
    auto unknown = std::get<reply::RouteReply>(routes::sibling(*r.state, basic));
    EXPECT_EQ(unknown.status, 401u);
    EXPECT_EQ(unknown.headers.back(),
              (std::pair<std::string, std::string>{"www-authenticate", "Bearer"}));
    EXPECT_EQ(r.state->pairs().size(), 1u) << "revoked rows are listed too";
}

TEST(VexloPairRoute, RateLimitsRemembersDeclinesAndExpires) {
    Routes r(std::chrono::milliseconds(50));
    r.consent->decision = seams::Decision::Decline;
    auto declined = r.pair(pair_body());
    EXPECT_EQ(declined.status, 403u);
    EXPECT_EQ(error_of(declined), "the user declined the pairing");
    auto quiet = r.pair(pair_body());
    EXPECT_EQ(error_of(quiet), "the user declined this app in the last 24 hours");
    EXPECT_EQ(r.consent->asked.size(), 1u);
    r.state->forgive("com.example.sib");
    r.consent->decision = std::nullopt; // nobody answers in time
    auto expired = r.pair(pair_body());
    EXPECT_EQ(expired.status, 410u);
    EXPECT_EQ(error_of(expired), "the user did not answer within 60 s");
    EXPECT_EQ(r.consent->asked.size(), 2u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(r.pair(pair_body()).status, 410u);
    r.consent->answer_late();
    auto limited = r.pair(pair_body());
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(error_of(limited), "too many pair requests; wait a minute");
    EXPECT_EQ(r.consent->asked.size(), 4u);
    r.now += std::chrono::seconds(60);
    r.consent->decision = seams::Decision::Allow;
    EXPECT_EQ(r.pair(pair_body()).status, 200u);
}

// However many ids a caller claims, questions it leaves open hold the next ones back, and a
// decline of one id sticks to the program that asked, not only to that id.
TEST(VexloPairRoute, OpenQuestionsAndDeclinesAreKeptForEveryCaller) {
    Routes r(std::chrono::milliseconds(50));
    r.consent->decision = std::nullopt;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.pair(pair_body("com.example.s" + std::to_string(i))).status, 410u) << i;
    auto held = r.pair(pair_body("com.example.s3"));
    EXPECT_EQ(held.status, 429u);
    EXPECT_EQ(error_of(held), "too many pair requests; wait a minute");
    EXPECT_EQ(r.consent->asked.size(), 3u);
    // Answered at last: the screen has room again.
    r.consent->answer_late();
    r.consent->decision = seams::Decision::Decline;
    EXPECT_EQ(error_of(r.pair(pair_body("com.example.s4"))), "the user declined the pairing");
    EXPECT_EQ(r.consent->asked.size(), 4u);
    // The same program under an id it never used: still declined, and asked nothing.
    r.now += std::chrono::seconds(60);
    EXPECT_EQ(error_of(r.pair(pair_body("com.example.fresh"))),
              "the user declined this app in the last 24 hours");
    EXPECT_EQ(r.consent->asked.size(), 4u);
    // Forgiving the id it was declined under forgives the program as well.
    r.state->forgive("com.example.s4");
    r.consent->decision = seams::Decision::Allow;
    EXPECT_EQ(r.pair(pair_body("com.example.fresh")).status, 200u);
}

TEST(VexloPairRoute, NamesInTheQuestionCarryNoDirectionControls) {
    Routes r;
    auto body = pair_body();
    body.replace(body.find("\"Sib\""), 5, "\"Sib\u202e(deifireV)\u2066\"");
    body.replace(body.find("1.0.0"), 5, "1.0\u200f.0");
    ASSERT_EQ(r.pair(body).status, 200u);
    ASSERT_EQ(r.consent->asked.size(), 1u);
    EXPECT_EQ(r.consent->asked[0].name, "Sib(deifireV)");
    EXPECT_EQ(r.consent->asked[0].version, "1.0.0");
    EXPECT_EQ(r.state->pairs().at(0).caller_name, "Sib(deifireV)");
}

TEST(VexloPairRoute, AStoreFailureHandsOutNoToken) {
    Routes r;
    fs::create_directories(r.dir / "vexlo");
    fs::create_directories(r.dir / "vexlo" / "pairs.json"); // a folder where the file would go
    auto failed = r.pair(pair_body());
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(quarn_json::to_string(failed.body),
              R"({"ok":false,"error":"could not store the pair"})");
}

TEST(VexloPairRoute, IntroSecretRules) {
    TempDir dir;
    auto open = [&] { return pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>()); };
    auto consent = std::make_shared<ScriptedConsent>();
    EXPECT_FALSE(state::VexloRoutes::make(open(), std::string(31, 'a'), consent, {}));
    EXPECT_FALSE(state::VexloRoutes::make(open(), std::string(32, 'a') + "+", consent, {}));
    auto given = state::VexloRoutes::make(open(), std::string(40, 'z'), consent, {});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->intro(), std::string(40, 'z'));
}

TEST(VexloReplies, ShapesAndStatuses) {
    for (auto [code, status] :
         std::vector<std::pair<std::string, unsigned>>{{"bad_request", 400},
                                                       {"api_version_unsupported", 400},
                                                       {"unauthorized", 401},
                                                       {"not_found", 404},
                                                       {"idempotency_conflict", 409},
                                                       {"pair_expired", 410},
                                                       {"resource_locked", 423},
                                                       {"pair_rate_limited", 429},
                                                       {"origin_denied", 403},
                                                       {"scope_denied", 403},
                                                       {"made_up", 403}})
        EXPECT_EQ(reply::status_of(code), status) << code;
    auto nf = routes::not_found();
    EXPECT_EQ(quarn_json::to_string(nf.body),
              R"({"ok":false,"error":"not found","code":"not_found"})");
    EXPECT_EQ(nf.headers.front(),
              (std::pair<std::string, std::string>{"cache-control", "no-store"}));
}

} // namespace
} // namespace pair_test
