// The sibling pairing's tokens, its pairs store on disk (unreadable, oversized and half-written
// files among them) and the memo of attempts, declines and answers.
#include "vexlo_pair_support.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_test/oversized.hpp"
#include "quarn_test/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

namespace pair_test {
namespace {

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

TEST(VexloPairStore, AFileThatDoesNotParseIsMovedAsideNeverOverwritten) {
    for (std::string body :
         {std::string(R"({"schema":"vexlo-pairs","pairs":[]})"), std::string("{not json"),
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
        // Its grants stay readable in place until a grant takes its place.
        EXPECT_EQ(slurp(dir / "vexlo" / "pairs.json"), body);
        ASSERT_TRUE(store.mint("com.a.b", "A", {}));
        ASSERT_TRUE(store.set_aside());
        EXPECT_EQ(slurp(*store.set_aside()), body);
        EXPECT_EQ(pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>()).rows().size(),
                  1u);
    }
}

// A newer version's file, one that cannot be read and one far larger than any pairs file of ours
// may hold real grants: the store starts empty and no grant is written over them.
TEST(VexloPairStore, WhatMustNotBeLostIsNeverWrittenOver) {
    const std::string newer = R"({"schema":"vexlo-pairs/2","pairs":[]})";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a newer version", [&](const fs::path& p) { std::ofstream(p) << newer; }},
        // Told by its schema before its shape: a member of another type is the newer version's.
        {"a newer version, a member of another type",
         [](const fs::path& p) { std::ofstream(p) << R"({"schema":"vexlo-pairs/2","pairs":7})"; }},
        {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "kept"); }},
        {"over the cap",
         [](const fs::path& p) {
             std::ofstream(p) << "{";
             fs::resize_file(p, (std::uintmax_t{4} << 20) + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "vexlo");
        const fs::path file = dir / "vexlo" / "pairs.json";
        c.plant(file);
        const auto before = fs::symlink_status(file).type();
        auto store = pairs::PairStore::open(dir.path(), std::make_shared<PlainWrite>());
        EXPECT_TRUE(store.rows().empty());
        EXPECT_FALSE(store.mint("com.a.b", "A", {}));
        EXPECT_FALSE(store.set_aside());
        EXPECT_EQ(fs::symlink_status(file).type(), before);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "vexlo"))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"pairs.json"});
    }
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

} // namespace
} // namespace pair_test
