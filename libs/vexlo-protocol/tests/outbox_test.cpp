#include "vexlo_protocol/handoff.hpp"
#include "vexlo_protocol/outbox.hpp"
#include "vexlo_protocol/token.hpp"

#include "net/stub_server.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace outbox_test {
namespace {

namespace fs = std::filesystem;
using namespace vexlo_protocol;
using namespace vexlo_protocol::pair;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_test::TempDir;
using Kind = outbox::SendError::Kind;

manifest::VexloPlugin app(const std::string& id, const std::string& launch) {
    manifest::VexloPlugin m;
    m.schema = "vexlo-plugin/1";
    m.id = id;
    m.name = "Name of " + id;
    m.version = "2.0.0";
    m.publisher = "p";
    m.api_version = 1;
    m.core_api = "v1";
    m.icon.png = "i.png";
    m.launch.path = launch;
    m.launch.single_instance = true;
    m.launch.ready_timeout_ms = 1000;
    m.ipc = {"http-loopback", "/v1/vexlo"};
    return m;
}

class Tokens final : public store::TokenStore {
public:
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> entries;
    bool broken = false;
    // While `hold`, a read says it is `reading` and waits for `released`, as a keyring waiting
    // for its unlock does.
    bool hold = false, reading = false, released = false;
    std::condition_variable changed;
    std::expected<std::optional<std::string>, std::string> get(std::string_view name) override {
        std::unique_lock lock(mutex);
        if (hold) {
            reading = true;
            if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; }))
                return std::unexpected(std::string("the read was never released"));
        }
        if (broken) return std::unexpected(std::string("the secret store is locked"));
        auto it = entries.find(name);
        if (it == entries.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> set(std::string_view name, std::string_view value) override {
        std::lock_guard lock(mutex);
        entries.insert_or_assign(std::string(name), std::string(value));
        return {};
    }
    std::expected<void, std::string> remove(std::string_view name) override {
        std::lock_guard lock(mutex);
        entries.erase(std::string(name));
        return {};
    }
};

class Confirm final : public launch::PairConfirm {
public:
    bool answer = true;
    std::vector<std::string> asked;
    boost::asio::awaitable<bool> confirm(manifest::VexloPlugin sibling) override {
        asked.push_back(sibling.name);
        co_return answer;
    }
};

class Launches final : public launch::Launcher {
public:
    std::optional<std::error_code> fails;
    std::vector<std::string> launched;
    boost::asio::awaitable<std::expected<void, std::error_code>> launch(std::string path) override {
        launched.push_back(path);
        if (fails) co_return std::unexpected(*fails);
        co_return std::expected<void, std::error_code>{};
    }
};

// A sibling served by a real loopback server of this process, registered and advertised.
struct World {
    TempDir dir;
    siblings::roots::VexloRoots roots{dir / "data", dir / "run"};
    std::string exe = fs::read_symlink("/proc/self/exe").native();
    std::mutex mutex;
    std::function<StubReply(const StubRequest&)> answer;
    StubServer server{[this](const StubRequest& r) {
        std::lock_guard lock(mutex);
        return answer(r);
    }};
    std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>();
    std::shared_ptr<Confirm> confirm = std::make_shared<Confirm>();
    std::shared_ptr<Launches> launcher = std::make_shared<Launches>();
    std::shared_ptr<correlate::Correlations> correlations =
        std::make_shared<correlate::Correlations>();
    std::unique_ptr<outbox::Outbox> box;
    boost::asio::io_context io;

    World() {
        auto own = app("com.example.quarn", exe);
        own.verbs.offers = {{"track.open", 1}};
        own.verbs.accepts = {{"analysis.result", 1, {}, {}, {}}};
        box = std::make_unique<outbox::Outbox>(roots, own, launcher, confirm, tokens, correlations);
        register_sibling("com.example.sib", "track.open");
        advertise("com.example.sib", server.port());
    }

    void register_sibling(const std::string& id, std::string accepts,
                          std::optional<std::string> launch = {}) {
        auto m = app(id, launch.value_or(exe));
        m.verbs.offers = {{"analysis.result", 1}};
        m.verbs.accepts = {{accepts, 1, {}, std::vector<std::string>{"wav"}, {}}};
        ASSERT_TRUE(siblings::registry::ensure_registered(roots, m, {}));
    }

    void advertise(const std::string& id, std::uint16_t port) {
        ASSERT_TRUE(siblings::advert::write_advert(
            roots, {"vexlo-run/1", id, static_cast<std::uint32_t>(::getpid()), exe, port,
                    "0123456789abcdef0123456789abcdef", "2024-05-01T10:00:00.000Z",
                    std::string(64, 'c')}));
    }

    std::expected<outbox::Delivered, outbox::SendError> send(const std::string& target,
                                                             handoff::Handoff h) {
        auto f = boost::asio::co_spawn(io, box->send(target, std::move(h), outbox::SendWatch{}),
                                       boost::asio::use_future);
        io.restart();
        io.run();
        return f.get();
    }
};

StubReply json(std::string body, unsigned status = 200,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.emplace_back("content-type", "application/json");
    return r;
}

handoff::Handoff track() {
    handoff::TrackAsset asset{"track", "quarn:track:t1", "Song", "wav", 44, 1.5, std::nullopt};
    return handoff::Handoff::track_open(asset, "/music/song.wav", true);
}

// The store may wait on the user (an unlock prompt): the outbox's thread goes on meanwhile, and
// here it is that thread that lets the read finish.
TEST(VexloOutbox, TheTokenStoreIsAskedOffTheOutboxsThread) {
    World w;
    w.answer = [](const StubRequest&) {
        return json(R"({"ok":true,"data":{"handoffId":"h","state":"queued"}})", 202);
    };
    w.tokens->entries[outbox::Outbox::secret_name("com.example.sib")] = "stored";
    w.tokens->hold = true;
    boost::asio::steady_timer poll(w.io);
    std::function<void()> release_once_reading = [&] {
        {
            std::lock_guard lock(w.tokens->mutex);
            if (w.tokens->reading) {
                w.tokens->released = true;
                w.tokens->changed.notify_all();
                return;
            }
        }
        poll.expires_after(std::chrono::milliseconds(5));
        poll.async_wait([&](const boost::system::error_code&) { release_once_reading(); });
    };
    release_once_reading();
    auto sent = w.send("com.example.sib", track());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->handoff_id, "h");
}

TEST(VexloOutbox, PairsOnceThenPostsTheVerb) {
    World w;
    w.answer = [](const StubRequest& r) {
        if (r.path == "/v1/vexlo/pair")
            return json(
                R"({"ok":true,"data":{"pairId":"p","token":"tok-1","scopes":["track.open"]}})");
        return json(R"({"ok":true,"data":{"handoffId":"h","state":"queued"}})", 202);
    };
    auto h = track();
    auto sent = w.send("com.example.sib", h);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->handoff_id, "h");
    EXPECT_EQ(sent->state, "queued");
    EXPECT_FALSE(sent->replayed);
    EXPECT_EQ(w.confirm->asked, std::vector<std::string>{"Name of com.example.sib"});
    EXPECT_TRUE(w.launcher->launched.empty());
    const auto name = outbox::Outbox::secret_name("com.example.sib");
    EXPECT_EQ(name.size(), 38u);
    EXPECT_EQ(w.tokens->entries.at(name), "tok-1");
    EXPECT_TRUE(w.correlations->matches(h.handoff_id, "quarn:track:t1", "com.example.sib"));

    auto requests = w.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-vexlo-intro"), std::string(64, 'c'));
    auto pair_body = quarn_json::parse(requests[0].body);
    ASSERT_TRUE(pair_body);
    const auto& pb = pair_body->as_object();
    EXPECT_EQ(pb.at("v"), quarn_json::Value(1));
    EXPECT_EQ(pb.at("from").at("id").as_string(), "com.example.quarn");
    EXPECT_EQ(pb.at("from").at("exe").as_string(), w.exe);
    EXPECT_EQ(quarn_json::to_string(pb.at("verbs")),
              R"({"send":["track.open"],"receive":["analysis.result"]})");
    EXPECT_EQ(requests[1].path, "/v1/vexlo/verb/track.open");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[1].body, quarn_json::to_string(quarn_json::Value(h.body)));

    // A stored token skips the question and the pair request; a replay is reported.
    w.answer = [](const StubRequest&) {
        return json(R"({"ok":true,"data":{"handoffId":"h","state":"done"}})", 202,
                    {{"idempotency-replayed", "true"}});
    };
    auto again = w.send("com.example.sib", h);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->replayed);
    EXPECT_EQ(w.confirm->asked.size(), 1u);
    EXPECT_EQ(w.server.requests().size(), 3u);
    EXPECT_EQ(w.server.requests()[2].body, requests[1].body) << "a resend carries the same bytes";
}

TEST(VexloOutbox, JudgesAnswersByTheirBody) {
    World w;
    w.tokens->entries[outbox::Outbox::secret_name("com.example.sib")] = "stored";
    struct Case {
        StubReply reply;
        std::optional<Kind> kind;
        std::string message;
        bool token_kept = true;
    };
    std::vector<Case> cases = {
        {json(R"({"ok":true})", 500), std::nullopt, ""},
        {json(R"({"ok":true,"data":{}})", 202, {{"idempotency-replayed", "True"}}), std::nullopt,
         ""},
        {json("<html>oops</html>", 500), Kind::Unreachable, ""},
        {json(
             R"({"ok":false,"error":"track.open v2 is not supported","code":"api_version_unsupported"})",
             400),
         Kind::Refused,
         "com.example.sib refused: api_version_unsupported: track.open v2 is not supported"},
        {json(R"({"ok":false,"error":"the user declined the pairing","code":"pair_denied"})", 403),
         Kind::Declined, "the pairing with com.example.sib was declined"},
        {json(R"({"ok":false,"error":"this pairing was revoked","code":"device_revoked"})", 403),
         Kind::Refused, "com.example.sib refused: device_revoked: this pairing was revoked", false},
    };
    for (const auto& c : cases) {
        w.tokens->entries[outbox::Outbox::secret_name("com.example.sib")] = "stored";
        w.answer = [&](const StubRequest&) { return c.reply; };
        auto got = w.send("com.example.sib", track());
        if (!c.kind) {
            ASSERT_TRUE(got) << c.reply.body << ": " << got.error().message();
            EXPECT_EQ(got->handoff_id, "");
            EXPECT_FALSE(got->replayed);
            continue;
        }
        ASSERT_FALSE(got) << c.reply.body;
        EXPECT_EQ(got.error().kind, *c.kind) << c.reply.body;
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        }
        if (c.kind == Kind::Unreachable) {
            EXPECT_TRUE(got.error().message().starts_with("could not reach com.example.sib: "));
        }
        EXPECT_EQ(w.tokens->entries.contains(outbox::Outbox::secret_name("com.example.sib")),
                  c.token_kept)
            << c.reply.body;
    }
    EXPECT_TRUE(w.confirm->asked.empty());
}

TEST(VexloOutbox, RefusesEarlyAndPairsCarefully) {
    World w;
    w.answer = [](const StubRequest&) { return json(R"({"ok":true,"data":{}})"); };
    auto missing = w.send("com.example.none", track());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "com.example.none is not installed");
    auto self = w.send("com.example.quarn", track());
    EXPECT_EQ(self.error().kind, Kind::NotInstalled);

    // A manifest accepting track.open v2 is refused by its check and never listed, so the case of
    // a sibling that does not take the verb is one accepting only another verb.
    w.register_sibling("com.example.other", "analysis.result");
    auto other = w.send("com.example.other", track());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(),
              "com.example.other does not accept track.open v1 from this app");
    EXPECT_TRUE(w.launcher->launched.empty());

    w.confirm->answer = false;
    auto no = w.send("com.example.sib", track());
    EXPECT_EQ(no.error().message(), "the pairing with Name of com.example.sib was declined");
    w.confirm->answer = true;
    auto no_token = w.send("com.example.sib", track());
    ASSERT_FALSE(no_token);
    EXPECT_EQ(no_token.error().message(),
              "could not reach com.example.sib: pair answer had no token");
    w.answer = [](const StubRequest&) { return json(R"({"ok":true,"data":{"token":""}})"); };
    EXPECT_EQ(w.send("com.example.sib", track()).error().b, "pair answer had no token");
    EXPECT_TRUE(w.tokens->entries.empty());

    w.tokens->broken = true;
    const auto asked = w.confirm->asked.size();
    auto vault = w.send("com.example.sib", track());
    EXPECT_EQ(vault.error().message(), "pair token storage: the secret store is locked");
    EXPECT_EQ(vault.error().code(), "vault");
    EXPECT_EQ(w.confirm->asked.size(), asked);
}

TEST(VexloOutbox, LaunchesASiblingThatIsNotRunning) {
    World w;
    w.answer = [](const StubRequest&) { return json(R"({"ok":true,"data":{}})"); };
    ASSERT_TRUE(siblings::advert::remove_advert(w.roots, "com.example.sib"));
    auto sink = std::make_shared<quarn_log::MemorySink>();
    quarn_log::ScopedSink scoped(sink);
    w.launcher->fails = std::make_error_code(std::errc::permission_denied);
    auto refused = w.send("com.example.sib", track());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Name of com.example.sib did not start");
    EXPECT_EQ(sink->count("vexlo launch failed: " +
                          std::make_error_code(std::errc::permission_denied).message()),
              1u);

    // Started, but no advert ever appears: it gives up at the ready time-out.
    w.launcher->fails.reset();
    const auto start = std::chrono::steady_clock::now();
    auto late = w.send("com.example.sib", track());
    EXPECT_EQ(late.error().kind, Kind::DidNotStart);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(w.launcher->launched, (std::vector<std::string>{w.exe, w.exe}));
}

TEST(VexloHandoff, BodiesIdsAndCorrelations) {
    for (int i = 0; i < 64; ++i) {
        const auto id = handoff::uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    }
    auto h =
        handoff::Handoff::make("x.y", quarn_json::Object{{"a", 1}, {"v", 2}, {"sentAt", "old"}});
    EXPECT_EQ(quarn_json::to_string(quarn_json::Value(h.body)).substr(0, 16),
              R"({"a":1,"v":1,"se)");
    EXPECT_NE(h.body.at("sentAt").as_string(), "old");
    EXPECT_EQ(h.body.at("handoffId").as_string(), h.handoff_id);

    handoff::TrackAsset asset{"track", "quarn:track:t1", "T", "wav", 3, std::nan(""), std::nullopt};
    auto open = handoff::Handoff::track_open(asset, "/a.wav", false);
    std::vector<std::string> keys;
    for (const auto& kv : open.body)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"asset", "source", "focus", "v", "handoffId", "sentAt"}));
    EXPECT_TRUE(open.body.at("asset").at("durationSec").is_null());
    EXPECT_TRUE(open.body.at("asset").at("sha256").is_null());
    EXPECT_FALSE(open.wants_reply());
    auto wanted = handoff::Handoff::track_open(asset, "/a.wav", true);
    EXPECT_EQ(wanted.wants_reply(),
              (std::pair<std::string, std::string>{wanted.handoff_id, "quarn:track:t1"}));
    EXPECT_TRUE(manifest::run::is_rfc3339_utc(std::string(wanted.body.at("sentAt").as_string())));
    wanted.body["reply"].as_object()["correlationId"] = 5;
    EXPECT_FALSE(wanted.wants_reply());

    auto now = correlate::Clock::time_point{} + std::chrono::hours(100);
    correlate::Correlations table([&] { return now; }, 2);
    table.record("c1", "r", "s");
    now += std::chrono::seconds(86399);
    EXPECT_TRUE(table.matches("c1", "r", "s"));
    EXPECT_FALSE(table.matches("c1", "r", "other"));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(table.matches("c1", "r", "s"));
    table.record("c2", "r", "s");
    table.record("c3", "r", "s");
    table.record("c4", "r", "s");
    EXPECT_LE(table.size(), 2u);
    table.record("c4", "r2", "s");
    EXPECT_TRUE(table.matches("c4", "r2", "s"));
}

} // namespace
} // namespace outbox_test
