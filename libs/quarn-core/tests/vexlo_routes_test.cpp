// The Core's sibling route state on a real sibling listener: pairing with the consent prompt and
// the caller verified through /proc, verbs with their replays and serialised repeats, unpairing,
// and the pairs file that a grant never writes over.
#include "quarn_core/auth.hpp"
#include "quarn_core/server.hpp"
#include "quarn_core/vexlo/routes.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_json/reader.hpp"
#include "vexlo_protocol/siblings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarn_core::vexlo::vexlo_routes_test {
namespace {

namespace fs = std::filesystem;
using test::request_text;

class Consent final : public vexlo_protocol::pair::seams::Consent {
public:
    std::mutex mutex;
    std::vector<vexlo_protocol::pair::ConsentRequest> asked;
    boost::asio::awaitable<vexlo_protocol::pair::seams::Decision>
    ask(vexlo_protocol::pair::ConsentRequest request) override {
        std::lock_guard lock(mutex);
        asked.push_back(std::move(request));
        co_return vexlo_protocol::pair::seams::Decision::Allow;
    }
};

// Accepts every call; holds each until the test lets it go when `hold` is set.
class Verbs final : public VerbHandler {
public:
    std::atomic<int> calls{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> released{false};
    quarn_async::Notify release;
    boost::asio::awaitable<VerbOutcome> handle(registry::CallContext, CheckedVerb) override {
        ++calls;
        const auto epoch = release.epoch();
        if (hold && !released) co_await release.wait_after(epoch);
        co_return Accepted{"done"};
    }
};

struct SiblingRoutesListener : ::testing::Test {
    quarn_test::TempDir dir;
    test::Runtime rt;
    std::shared_ptr<Consent> consent = std::make_shared<Consent>();
    std::shared_ptr<Verbs> verbs = std::make_shared<Verbs>();
    std::shared_ptr<VexloRoutes> routes;
    std::optional<server::RunningCore> running;
    std::uint16_t port = 0;
    vexlo_protocol::siblings::roots::VexloRoots roots{dir / "data", dir / "run"};

    void start() {
        VexloRoutes::Options options;
        options.roots = roots;
        auto made = VexloRoutes::make(dir / "core", std::nullopt, consent, verbs, options);
        ASSERT_OK(made);
        routes = *made;
        running.emplace(test::serve_sibling(rt, routes));
        port = running->addr().port();
    }
    void SetUp() override { start(); }
    void TearDown() override {
        verbs->released = true;
        verbs->release.notify_all();
        auto r = std::make_shared<server::RunningCore>(std::move(*running));
        EXPECT_TRUE(rt.run([r]() { return r->shutdown(); }));
    }

    void register_as(const std::string& id, const std::string& launch) {
        vexlo_protocol::manifest::VexloPlugin m;
        m.schema = "vexlo-plugin/1";
        m.id = id;
        m.name = "Sib";
        m.version = "1.0.0";
        m.api_version = 1;
        m.core_api = "v1";
        m.icon.png = "i.png";
        m.launch.path = launch;
        m.ipc = {"http-loopback", "/v1/vexlo"};
        ASSERT_TRUE(vexlo_protocol::siblings::registry::ensure_registered(roots, m, {}));
    }

    test::HttpReply post(const std::string& path, const std::string& body,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> h{
            {"host", "127.0.0.1:" + std::to_string(port)}};
        h.insert(h.end(), extra.begin(), extra.end());
        test::RawClient c(port);
        return c.roundtrip(request_text("POST", path, h, body));
    }

    static std::string pair_body(const std::string& id) {
        return R"({"v":1,"nonce":"n","from":{"id":")" + id +
               R"(","name":"Sib","version":"1.0.0","apiVersion":1,"exe":"/claimed/exe"},)"
               R"("verbs":{"send":["analysis.result"]}})";
    }
    std::string pair(const std::string& id) {
        auto r = post("/v1/vexlo/pair", pair_body(id), {{"x-vexlo-intro", routes->intro()}});
        EXPECT_EQ(r.status, 200u) << r.body;
        auto v = quarn_json::parse(r.body);
        return std::string(v->at("data").at("token").as_string());
    }
    static std::string verb_body(const std::string& id) {
        return R"({"v":1,"handoffId":")" + id + R"(","sentAt":"2026-01-01T00:00:00.000Z"})";
    }
};

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST_F(SiblingRoutesListener, VexloPairingVerifiesTheCallerThroughProc) {
    const auto self = fs::read_symlink("/proc/self/exe").native();
    register_as("com.example.self", self);
    register_as("com.example.other", "/bin/sh");
    EXPECT_EQ(post("/v1/vexlo/pair", pair_body("com.example.self")).status, 401u);
    pair("com.example.self");
    pair("com.example.other");
    pair("com.example.unknown");
    ASSERT_EQ(consent->asked.size(), 3u);
    // The program shown is the one /proc names, never the caller's claim.
    for (const auto& asked : consent->asked)
        EXPECT_EQ(asked.exe, self);
    EXPECT_TRUE(consent->asked[0].verification);
    EXPECT_FALSE(consent->asked[1].verification);
    EXPECT_FALSE(consent->asked[2].verification);
    EXPECT_EQ(post("/v1/vexlo/other/path", "").status, 404u);
}

TEST_F(SiblingRoutesListener, VexloVerbsReplayAndRepeatsWaitForTheFirst) {
    const auto token = pair("com.example.sib");
    const std::vector<std::pair<std::string, std::string>> auth{
        {"authorization", "Bearer " + token}};
    auto first = post("/v1/vexlo/verb/analysis.result", verb_body(kId), auth);
    EXPECT_EQ(first.status, 202u);
    EXPECT_EQ(first.body,
              std::string(R"({"ok":true,"data":{"handoffId":")") + kId + R"(","state":"done"}})");
    auto replay = post("/v1/vexlo/verb/analysis.result", verb_body(kId), auth);
    EXPECT_EQ(replay.header_or("idempotency-replayed"), "true");
    EXPECT_EQ(replay.body, first.body);
    EXPECT_EQ(verbs->calls.load(), 1);

    // Two calls of one new hand-off: the second waits for the first and replays its answer.
    const std::string id2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    verbs->hold = true;
    test::HttpReply a, b;
    std::thread ta([&] { a = post("/v1/vexlo/verb/analysis.result", verb_body(id2), auth); });
    ASSERT_TRUE(quarn_test::eventually([&] { return verbs->calls.load() == 2; }));
    std::thread tb([&] { b = post("/v1/vexlo/verb/analysis.result", verb_body(id2), auth); });
    ASSERT_TRUE(quarn_test::eventually([&] { return routes->claims_waiting() == 1; }));
    verbs->released = true;
    verbs->release.notify_all();
    ta.join();
    tb.join();
    EXPECT_EQ(verbs->calls.load(), 2);
    EXPECT_EQ(a.status, 202u);
    EXPECT_EQ(b.status, 202u);
    EXPECT_EQ(b.header_or("idempotency-replayed"), "true");

    auto unpaired = post("/v1/vexlo/unpair", "", auth);
    EXPECT_EQ(unpaired.status, 200u);
    auto after = post("/v1/vexlo/verb/analysis.result", verb_body(kId), auth);
    EXPECT_EQ(after.status, 403u);
    EXPECT_NE(after.body.find("device_revoked"), std::string::npos);
}

TEST(VexloRoutesStore, ACorruptPairsFileIsMovedAsideByTheNextGrant) {
    quarn_test::TempDir dir;
    fs::create_directories(dir / "vexlo");
    {
        std::ofstream(dir / "vexlo" / "pairs.json")
            << "{\"schema\":\"vexlo-pairs/1\",\"pairs\":[1]}";
    }
    auto consent = std::make_shared<Consent>();
    auto made = VexloRoutes::make(dir.path(), std::nullopt, consent, std::make_shared<Verbs>());
    ASSERT_OK(made);
    auto minted = (*made)->state()->mint("com.example.a", "A", {});
    ASSERT_TRUE(minted);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "vexlo"))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "pairs.json");
    // Under the one unique, time-stamped name of a document set aside.
    EXPECT_TRUE(names[1].starts_with("pairs.json.") && names[1].ends_with(".corrupt")) << names[1];
    std::ifstream aside(dir / "vexlo" / names[1]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}),
              "{\"schema\":\"vexlo-pairs/1\",\"pairs\":[1]}");
    struct stat st {};
    ::stat((dir / "vexlo" / "pairs.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(
        VexloRoutes::make(dir.path(), std::string(31, 'a'), consent, std::make_shared<Verbs>()));
}

} // namespace
} // namespace quarn_core::vexlo::vexlo_routes_test
