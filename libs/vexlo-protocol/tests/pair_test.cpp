#include "vexlo_protocol/memo.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_protocol/routes.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_test/oversized.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/unprivileged.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace pair_test {
namespace {

namespace fs = std::filesystem;
using namespace vexlo_protocol;
using namespace vexlo_protocol::pair;
using quarn_test::TempDir;

// Writes through a plain replace; the Core's own writer is tested with the Core.
class PlainWrite final : public store::AtomicWrite {
public:
    std::expected<void, std::error_code> write(const fs::path& path,
                                               std::string_view bytes) const override {
        const auto tmp = path.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) return std::unexpected(std::error_code(errno, std::generic_category()));
            out << bytes;
            if (!out.flush()) return std::unexpected(std::error_code(EIO, std::generic_category()));
        }
        if (std::rename(tmp.c_str(), path.c_str()) != 0)
            return std::unexpected(std::error_code(errno, std::generic_category()));
        return {};
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VexloTokens, MatchBearerAndIntroRules) {
    const auto t = store::generate_token();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(t, store::generate_token());

    EXPECT_FALSE(token::intro_acceptable(std::string(31, 'a')));
    EXPECT_TRUE(token::intro_acceptable(std::string(32, 'a')));
    EXPECT_TRUE(token::intro_acceptable(std::string(200, '~')));
    for (char c : {'+', '/', '=', ' '})
        EXPECT_FALSE(token::intro_acceptable(std::string(32, 'a') + c)) << c;

    struct Case {
        std::string value;
        std::optional<std::string> token;
    } cases[] = {
        {"Bearer abc", "abc"},
        {"bearer   abc  ", "abc"},
        {"BEARER x", "x"},
        {"bEaReR x", "x"},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Basic abc", std::nullopt},
        {"Bearerx abc", std::nullopt},
        {"Bearer\tabc", std::nullopt},
        {" Bearer abc", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(token::bearer_from_header(c.value), c.token) << c.value;
}

TEST(VexloPairStore, MintsLooksUpAndRevokes) {
    TempDir dir;
    auto writer = std::make_shared<PlainWrite>();
    auto sink = std::make_shared<quarn_log::MemorySink>();
    quarn_log::ScopedSink scoped(sink);
    auto store = pairs::PairStore::open(dir.path(), writer);
    EXPECT_TRUE(store.rows().empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_FALSE(fs::exists(dir / "vexlo"));

    auto first = store.mint("com.a.x", "A", {"analysis.result"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.pair_id.size(), 32u);
    EXPECT_EQ(first->second.size(), 64u);
    EXPECT_EQ(first->first.token_sha256, quarn_contract::digest::sha256_hex(first->second));
    auto other = store.mint("com.a.xy", "AXY", {});
    auto second = store.mint("com.a.x", "A", {"analysis.result"});
    ASSERT_TRUE(other && second);
    EXPECT_EQ(store.lookup(first->second).kind, pairs::PairLookup::Kind::Revoked);
    EXPECT_EQ(store.lookup(second->second).kind, pairs::PairLookup::Kind::Active);
    EXPECT_EQ(store.lookup(other->second).kind, pairs::PairLookup::Kind::Active);
    EXPECT_EQ(store.lookup("").kind, pairs::PairLookup::Kind::NotFound);
    EXPECT_EQ(store.lookup(store::generate_token()).kind, pairs::PairLookup::Kind::NotFound);

    // The file never holds a token, only its digest; it ends with one line break.
    const auto text = slurp(dir / "vexlo" / "pairs.json");
    EXPECT_EQ(text.find(second->second), std::string::npos);
    EXPECT_TRUE(text.ends_with("}\n"));
    auto reopened = pairs::PairStore::open(dir.path(), writer);
    EXPECT_EQ(reopened.rows(), store.rows());
    ASSERT_EQ(reopened.rows().size(), 3u);
    EXPECT_TRUE(reopened.rows()[0].revoked);

    const auto before = fs::last_write_time(dir / "vexlo" / "pairs.json");
    EXPECT_FALSE(*store.revoke("unknown"));
    EXPECT_FALSE(*store.revoke(first->first.pair_id)); // already revoked
    EXPECT_EQ(fs::last_write_time(dir / "vexlo" / "pairs.json"), before);
    EXPECT_TRUE(*store.revoke(second->first.pair_id));
    EXPECT_EQ(store.lookup(second->second).kind, pairs::PairLookup::Kind::Revoked);

    // A row without "revoked", or a row given as an array of six, reads as live.
    std::ofstream(dir / "vexlo" / "pairs.json", std::ios::trunc)
        << R"({"schema":"vexlo-pairs/1","pairs":[{"pairId":"p","callerId":"c.d","callerName":"n",)"
        << R"("tokenSha256":")" << quarn_contract::digest::sha256_hex("t")
        << R"(","scopes":[],"createdAt":1},)"
        << R"(["q","e.f","m",")" << quarn_contract::digest::sha256_hex("u") << R"(",[],2]]})";
    auto partial = pairs::PairStore::open(dir.path(), writer);
    EXPECT_EQ(partial.lookup("t").kind, pairs::PairLookup::Kind::Active);
    EXPECT_EQ(partial.lookup("u").kind, pairs::PairLookup::Kind::Active);
}

TEST(VexloPairStore, AnUnreadableFileIsMovedAsideNeverOverwritten) {
    for (std::string body :
         {std::string(R"({"schema":"vexlo-pairs/2","pairs":[]})"), std::string("{not json"),
          std::string(R"({"schema":"vexlo-pairs/1","pairs":[{"pairId":"a",)"
                      R"("pairId":"b","callerId":"c","callerName":"n",)"
                      R"("tokenSha256":"x","scopes":[],"createdAt":1}]})")}) {
        TempDir dir;
        fs::create_directories(dir / "vexlo");
        std::ofstream(dir / "vexlo" / "pairs.json") << body;
        auto sink = std::make_shared<quarn_log::MemorySink>();
        quarn_log::ScopedSink scoped(sink);
        auto store = pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>());
        EXPECT_EQ(sink->count("vexlo pairs file unreadable; starting empty"), 1u) << body;
        EXPECT_TRUE(store.rows().empty());
        ASSERT_TRUE(store.mint("com.a.b", "A", {}));
        ASSERT_TRUE(store.set_aside());
        EXPECT_EQ(slurp(*store.set_aside()), body);
        EXPECT_EQ(pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>()).rows().size(),
                  1u);
    }
}

// A file far larger than any pairs file of ours is unreadable: moved aside unread before the
// first grant, never written over.
TEST(VexloPairStore, AnOversizedFileIsMovedAsideUnread) {
    TempDir dir;
    fs::create_directories(dir / "vexlo");
    quarn_test::make_sparse(dir / "vexlo" / "pairs.json");
    quarn_test::under_address_limit([&] {
        auto store = pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>());
        EXPECT_TRUE(store.rows().empty());
        ASSERT_TRUE(store.mint("com.a.b", "A", {}));
        ASSERT_TRUE(store.set_aside());
        EXPECT_EQ(fs::file_size(*store.set_aside()), quarn_test::kOversizedBytes);
        EXPECT_EQ(pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>()).rows().size(),
                  1u);
    });
}

// What a write that died leaves beside the file, its fixed-name temporary or a unique one, is
// gone once the store opens; the file itself and names not of ours stay.
TEST(VexloPairStore, OpeningSweepsTheTemporariesOfADeadWrite) {
    TempDir dir;
    auto first = pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>());
    ASSERT_TRUE(first.mint("com.a.b", "A", {}));
    const fs::path folder = dir / "vexlo";
    for (const char* name :
         {"pairs.json.tmp", "pairs.json.0b0f6a52-9d3e-4c55-8f0e-2a7d4b6c1e90.tmp", "pairs.json.bak",
          "other.tmp"})
        std::ofstream(folder / name) << "{";
    auto store = pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>());
    EXPECT_EQ(store.rows().size(), 1u);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"pairs.json", "pairs.json.bak", "other.tmp"}));
}

TEST(VexloPairStore, AFailedWriteChangesNothing) {
    TempDir dir;
    auto store = pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>());
    auto live = store.mint("com.a.b", "A", {});
    ASSERT_TRUE(live);
    ::chmod((dir / "vexlo").c_str(), 0500);
    {
        quarn_test::Unprivileged as_user(dir.path());
        ::chmod((dir / "vexlo").c_str(), 0500);
        auto failed = store.mint("com.a.b", "A", {});
        EXPECT_FALSE(failed);
        EXPECT_EQ(store.lookup(live->second).kind, pairs::PairLookup::Kind::Active);
        EXPECT_EQ(store.rows().size(), 1u);
    }
}

TEST(VexloMemo, LimitsAttemptsRemembersDeclinesAndAnswers) {
    auto now = memo::Clock::time_point{} + std::chrono::hours(1000);
    memo::Memo m([&] { return now; }, memo::Caps{3, 2});
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(m.allow_attempt("com.a.b")) << i;
    EXPECT_FALSE(m.allow_attempt("com.a.b"));
    now += std::chrono::seconds(59);
    EXPECT_FALSE(m.allow_attempt("com.a.b")) << "refused attempts do not extend the wait";
    now += std::chrono::seconds(1);
    EXPECT_TRUE(m.allow_attempt("com.a.b"));
    // The callers map keeps to its cap.
    for (std::string id : {"c.1", "c.2", "c.3", "c.4"})
        EXPECT_TRUE(m.allow_attempt(id));
    EXPECT_LE(m.callers_held(), 3u);

    m.deny("com.a.b");
    now += std::chrono::hours(23);
    EXPECT_TRUE(m.quiet("com.a.b"));
    m.forgive("com.a.b");
    EXPECT_FALSE(m.quiet("com.a.b"));
    m.deny("com.a.b");
    now += std::chrono::hours(24);
    EXPECT_FALSE(m.quiet("com.a.b"));

    // Several keys at once: allowed only when each is, recorded under each.
    now += std::chrono::hours(1);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(m.allow_attempt({"id.one", "exe:/bin/x"})) << i;
    EXPECT_FALSE(m.allow_attempt({"id.two", "exe:/bin/x"}));
    EXPECT_TRUE(m.allow_attempt({"id.two", "exe:/bin/y"})) << "the refusal recorded nothing";
    // A decline under who asked goes with the id it was made of.
    m.deny("exe:/bin/x", "id.one");
    EXPECT_TRUE(m.quiet("exe:/bin/x"));
    EXPECT_FALSE(m.quiet("id.one"));
    m.forgive("id.one");
    EXPECT_FALSE(m.quiet("exe:/bin/x"));

    // Questions of every caller: three open at once, ten in any minute.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(m.allow_question()) << i;
    EXPECT_FALSE(m.allow_question());
    for (int i = 3; i < 10; ++i) {
        m.question_closed();
        EXPECT_TRUE(m.allow_question()) << i;
    }
    m.question_closed();
    EXPECT_FALSE(m.allow_question()) << "ten in this minute";
    now += std::chrono::seconds(60);
    EXPECT_TRUE(m.allow_question());

    const auto k = memo::key("sib:com.a.b", "analysis.result", "h1");
    const auto h = memo::body_hash("{}");
    EXPECT_TRUE(std::holds_alternative<memo::Fresh>(m.seen(k, h)));
    EXPECT_TRUE(std::holds_alternative<memo::Pending>(m.seen(k, h)));
    m.remember(k, h, quarn_json::Value("data"));
    auto replay = m.seen(k, h);
    ASSERT_TRUE(std::holds_alternative<memo::Replay>(replay));
    EXPECT_EQ(std::get<memo::Replay>(replay).data, quarn_json::Value("data"));
    EXPECT_TRUE(std::holds_alternative<memo::Conflict>(m.seen(k, memo::body_hash("{ }"))));
    EXPECT_TRUE(std::holds_alternative<memo::Fresh>(
        m.seen(memo::key("sib:com.other", "analysis.result", "h1"), memo::body_hash("x"))));
    // A released key can be tried again with any body.
    const auto k2 = memo::key("sib:com.a.b", "analysis.result", "h2");
    EXPECT_TRUE(std::holds_alternative<memo::Fresh>(m.seen(k2, h)));
    m.release(k2);
    EXPECT_TRUE(std::holds_alternative<memo::Fresh>(m.seen(k2, memo::body_hash("y"))));
    m.remember(k2, memo::body_hash("y"), quarn_json::Value(2));
    m.remember(memo::key("a", "b", "c"), h, quarn_json::Value(3));
    EXPECT_LE(m.answers_held(), 2u);
    now += std::chrono::hours(24);
    EXPECT_TRUE(std::holds_alternative<memo::Fresh>(m.seen(k2, memo::body_hash("y"))));
}

// ---- The pair route ---------------------------------------------------------------------------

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

// ---- The verified caller ----------------------------------------------------------------------

TEST(VexloPairCaller, MapsTheConnectionToItsProcessAndManifest) {
    TempDir dir;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(server, 1);
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in c{};
    len = sizeof c;
    const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&c), &len);
    caller::Peer peer{"127.0.0.1", ntohs(c.sin_port), "127.0.0.1", ntohs(a.sin_port)};

    const auto exe = fs::read_symlink("/proc/self/exe");
    siblings::roots::VexloRoots roots{dir / "data", dir / "run"};
    auto register_as = [&](const std::string& id, const std::string& launch) {
        manifest::VexloPlugin m;
        m.schema = "vexlo-plugin/1";
        m.id = id;
        m.name = "n";
        m.version = "1.0.0";
        m.api_version = 1;
        m.core_api = "v1";
        m.icon.png = "i.png";
        m.launch.path = launch;
        m.ipc = {"http-loopback", "/v1/vexlo"};
        ASSERT_TRUE(siblings::registry::ensure_registered(roots, m, {}));
    };
    register_as("com.example.self", exe.native());
    register_as("com.example.other", "/bin/sh");

    auto verified = caller::verify(peer, "com.example.self", roots);
    EXPECT_EQ(verified.pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
    EXPECT_EQ(verified.exe, exe.native());
    EXPECT_TRUE(verified.matches);
    EXPECT_EQ(verified.identity, "com.example.self");
    EXPECT_FALSE(caller::verify(peer, "com.example.other", roots).matches);
    EXPECT_FALSE(caller::verify(peer, "com.example.unregistered", roots).matches);
    EXPECT_FALSE(caller::verify(peer, "com.example.self", std::nullopt).matches);
    EXPECT_EQ(caller::verify(peer, "com.example.other", roots).identity,
              "exe:" + exe.native() + "\n");
    caller::Peer nobody{"127.0.0.1", 1, "127.0.0.1", ntohs(a.sin_port)};
    EXPECT_TRUE(caller::verify(nobody, "com.example.self", roots).pids.empty());

    // A child that holds the same socket: the caller is two processes, so never verified.
    int go[2], gone[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(gone), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[0]);
        ::close(gone[1]);
        const char byte = 'x';
        (void)!::write(go[1], &byte, 1);
        char buf;
        while (::read(gone[0], &buf, 1) > 0) {
        }
        std::_Exit(0);
    }
    ::close(go[1]);
    ::close(gone[0]);
    char byte = 0;
    ASSERT_EQ(::read(go[0], &byte, 1), 1);
    auto shared = caller::verify(peer, "com.example.self", roots);
    EXPECT_EQ(shared.pids.size(), 2u);
    EXPECT_FALSE(shared.matches);
    EXPECT_EQ(shared.exe, exe.native());
    EXPECT_EQ(shared.identity, "exe:" + exe.native() + "\n");
    ::close(gone[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(go[0]);
    ::close(accepted);
    ::close(client);
    ::close(server);
}

} // namespace
} // namespace pair_test
