// The trainings service over real HTTPS to a loopback stub: what goes on the wire, how answers
// are read, the limits of an exchange, and the name reservation's reading of its answer.
#include "quarn_training/remote.hpp"

#include "net/stub_server.hpp"
#include "net/test_pki.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/support.hpp"
#include "quarn_training_test/upload_support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace remote_test {
namespace {

namespace net = quarn_storage::testing::net;
using namespace quarn_training::remote;
using quarn_contract::training::TrainingCategory;
using quarn_test::run_awaitable;
using quarn_training::testing::endpoints_for;
using quarn_training::testing::test_client;

net::StubReply json_reply(unsigned status, std::string body) {
    net::StubReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// A TLS stub answering every request with the reply `answer` gives.
struct Peer {
    explicit Peer(std::function<net::StubReply(const net::StubRequest&)> answer)
        : server(std::move(answer), net::TlsIdentity{net::test_pki().server_cert_pem,
                                                     net::test_pki().server_key_pem}) {}
    std::string base() const { return server.base_url() + "/v1/trainings"; }
    net::StubServer server;
};

HttpTrainingsService service_for(const Peer& peer, ServiceLimits limits = {}) {
    return HttpTrainingsService(test_client(), endpoints_for(peer.base()), limits);
}

TrainingResult<ServiceResponse> send(TrainingsService& s, std::string path, ServiceRequest r) {
    return run_awaitable(s.request(std::move(path), std::move(r)));
}

TrainingResult<ReserveOutcome> reserve(TrainingsService& s) {
    return run_awaitable(reserve_training_name(
        s, "dusty-tape", {TrainingCategory::Texture, TrainingCategory::Groove}, "install-1",
        "2.4.0"));
}

TEST(TrainingRemoteIds, OnlyTrPrefixAndSixteenLowerHexDigits) {
    const struct {
        const char* text;
        bool id;
    } cases[] = {
        {"tr-0123456789abcdef", true},  {"tr-0123456789ABCDEF", false},
        {"tr-0123456789abcde", false},  {"TR-0123456789abcdef", false},
        {"tx-0123456789abcdef", false}, {"tr-0123456789abcdef0", false},
        {"tr-0123456789abcdeg", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_training_id(c.text), c.id) << c.text;
}

TEST(TrainingRemoteService, SendsPathHeadersAndBodiesAsGiven) {
    Peer peer([](const net::StubRequest&) { return json_reply(201, R"({"ok":true,"n":1})"); });
    auto s = service_for(peer);

    quarn_json::Object body;
    body["b"] = 1;
    body["a"] = "x y";
    auto json = send(s, "commit.php", ServiceRequest::post_json(body));
    ASSERT_OK(json);
    EXPECT_EQ(json->status, 201);
    EXPECT_EQ(json->json.at("n").as_int64(), 1);

    ServiceRequest bytes;
    bytes.method = Method::Post;
    bytes.headers = {{"Content-Type", "application/octet-stream"}, {"X-Quarn-Claim", "c1"}};
    bytes.body = RequestBody{RequestBody::Bytes{std::string("\0\1\2", 3)}};
    ASSERT_OK(send(s, "upload.php?id=tr-1&part=0", std::move(bytes)));

    ServiceRequest empty;
    empty.method = Method::Post;
    empty.body = RequestBody{RequestBody::Bytes{""}};
    ASSERT_OK(send(s, "upload.php?empty", std::move(empty)));
    ASSERT_OK(send(s, "status.php?id=tr-1", ServiceRequest{}));

    const auto seen = peer.server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/trainings/commit.php");
    EXPECT_EQ(seen[0].body, R"({"b":1,"a":"x y"})"); // compact, insertion order
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].path, "/v1/trainings/upload.php?id=tr-1&part=0");
    EXPECT_EQ(seen[1].body, std::string("\0\1\2", 3));
    EXPECT_EQ(seen[1].header("X-Quarn-Claim"), "c1");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[2].header("Content-Length"), "0");
    EXPECT_EQ(seen[3].method, "GET");
    EXPECT_EQ(seen[3].body, "");
    EXPECT_EQ(seen[3].count("Content-Length"), 0u);
}

TEST(TrainingRemoteService, EveryStatusIsAnAnswerAndOnlyObjectsAreRead) {
    const struct {
        unsigned status;
        const char* body;
        std::size_t members;
    } cases[] = {
        {200, R"({"ok":true,"status":"live"})", 2},
        {500, R"({"ok":false,"error":"boom"})", 2},
        {404, R"([1,2,3])", 0},
        {200, "not json at all", 0},
        {409, "", 0},
        {200, R"("text")", 0},
    };
    for (const auto& c : cases) {
        Peer peer([&](const net::StubRequest&) { return json_reply(c.status, c.body); });
        auto s = service_for(peer);
        auto answer = send(s, "status.php?id=x", ServiceRequest{});
        ASSERT_OK(answer);
        EXPECT_EQ(answer->status, c.status) << c.body;
        EXPECT_EQ(answer->json.size(), c.members) << c.body;
    }
}

TEST(TrainingRemoteService, FailuresToExchangeAreClearMessages) {
    // No endpoint in this build: nothing is sent.
    {
        Peer peer([](const net::StubRequest&) { return json_reply(200, "{}"); });
        HttpTrainingsService s(test_client(), endpoints_for(""));
        auto answer = send(s, "status.php?id=x", ServiceRequest{});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), "Community uploads are not available in this build.");
        EXPECT_EQ(peer.server.request_count(), 0u);
    }
    // A peer that never answers: the whole exchange ends at its limit.
    {
        Peer peer([](const net::StubRequest&) {
            net::StubReply r;
            r.never_answer = true;
            return r;
        });
        ServiceLimits limits;
        limits.whole = std::chrono::milliseconds(300);
        auto s = service_for(peer, limits);
        auto answer = send(s, "status.php?id=x", ServiceRequest{});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), "the trainings service timed out");
    }
    // Nobody listening.
    {
        HttpTrainingsService s(test_client(),
                               endpoints_for("https://127.0.0.1:" +
                                             std::to_string(quarn_test::refused_port()) + "/v1"));
        auto answer = send(s, "status.php?id=x", ServiceRequest{});
        ASSERT_FALSE(answer);
        EXPECT_FALSE(answer.error().display().empty());
        EXPECT_NE(answer.error().display(), "the trainings service timed out");
    }
    // An answer far beyond any the service gives.
    {
        Peer peer([](const net::StubRequest&) { return json_reply(200, std::string(4096, ' ')); });
        ServiceLimits limits;
        limits.reply_cap = 1024;
        auto s = service_for(peer, limits);
        auto answer = send(s, "status.php?id=x", ServiceRequest{});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().display(), "response too large");
    }
}

// A part that stops moving ends at the low-speed window, long before its whole-part deadline.
TEST(TrainingRemoteService, AStalledPartEndsAtTheLowSpeedLimit) {
    Peer peer([](const net::StubRequest&) {
        net::StubReply r;
        r.never_answer = true;
        return r;
    });
    ServiceLimits limits;
    limits.low_speed_window = std::chrono::seconds(1);
    limits.low_speed_bytes_per_second = 1024;
    auto s = service_for(peer, limits);
    ServiceRequest part;
    part.method = Method::Post;
    part.body = RequestBody{RequestBody::Bytes{std::string(2048, 'p')}};
    const auto started = std::chrono::steady_clock::now();
    auto answer = send(s, "upload.php?id=x", std::move(part));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "the trainings service timed out");
    // The part's own deadline is at least a minute; the stall was cut well before it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, limits.part_deadline(2048));
}

TEST(TrainingRemoteService, PartDeadlinesScaleWithTheirSize) {
    const ServiceLimits limits;
    EXPECT_EQ(limits.part_deadline(0), std::chrono::seconds(60));
    EXPECT_EQ(limits.part_deadline(16 * 1024 * 10), std::chrono::seconds(70));
    // A whole 8 MiB part at the slowest pace still fits: 512 s of transfer and the floor.
    EXPECT_EQ(limits.part_deadline(8 * 1024 * 1024), std::chrono::seconds(572));
    EXPECT_EQ(limits.part_deadline(std::uint64_t(1) << 40), std::chrono::minutes(15));
}

TEST(TrainingRemoteReserve, SendsTheRequestInItsOrder) {
    Peer peer([](const net::StubRequest&) {
        return json_reply(200,
                          R"({"ok":true,"trainingId":"tr-00000000000000aa",)"
                          R"("claimToken":"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"})");
    });
    auto s = service_for(peer);
    auto outcome = reserve(s);
    ASSERT_OK(outcome);
    const auto* reserved = std::get_if<Reserved>(&*outcome);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->reservation.training_id, "tr-00000000000000aa");
    EXPECT_TRUE(reserved->reservation.claim_token.matches(
        "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv"));
    EXPECT_EQ(reserved->reservation.version, 1u);
    const auto seen = peer.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/trainings/reserve.php");
    EXPECT_EQ(seen[0].body, R"({"name":"dusty-tape","categories":["texture","groove"],)"
                            R"("installId":"install-1","appVersion":"2.4.0","schemaVersion":1})");
}

TEST(TrainingRemoteReserve, ReadsTheAnswerByTheRenderersRules) {
    const std::string token48(48, 'k');
    // 24 characters outside the Basic Multilingual Plane: 48 UTF-16 code units.
    std::string astral;
    for (int i = 0; i < 24; ++i)
        astral += "\xF0\x9F\x8E\xB5";
    const std::string id = R"("trainingId":"tr-0123456789abcdef")";
    const struct {
        unsigned status;
        std::string body;
        std::string outcome; // "reserved:<version>", "taken:<text>" or "error:<text>"
    } cases[] = {
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\"}", "reserved:1"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":null}",
         "reserved:1"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":\"7\"}",
         "reserved:7"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":4}",
         "reserved:4"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":1e30}",
         "reserved:18446744073709551615"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + astral + "\"}", "reserved:1"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":2.5}",
         "error:the trainings service returned an invalid reservation"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":-1}",
         "error:the trainings service returned an invalid reservation"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + token48 + "\",\"version\":\"v2\"}",
         "error:the trainings service returned an invalid reservation"},
        {200, "{\"ok\":true," + id + ",\"claimToken\":\"" + std::string(47, 'k') + "\"}",
         "error:the trainings service returned an invalid reservation"},
        {200,
         "{\"ok\":true,\"trainingId\":\"tr-0123456789ABCDEF\",\"claimToken\":\"" + token48 + "\"}",
         "error:the trainings service returned an invalid reservation"},
        {200, "{\"ok\":true,\"claimToken\":\"" + token48 + "\"}",
         "error:the trainings service returned an invalid reservation"},
        {409, R"({"ok":false})", "taken:reservation failed (HTTP 409)"},
        {409, R"({"ok":false,"error":"That name is taken."})", "taken:That name is taken."},
        {500, R"({"ok":false})", "error:reservation failed (HTTP 500)"},
        {500, R"({"ok":false,"error":"maintenance"})", "error:maintenance"},
        {500, R"({"ok":false,"error":null})", "error:reservation failed (HTTP 500)"},
        {200, "{\"ok\":1," + id + ",\"claimToken\":\"" + token48 + "\"}",
         "error:reservation failed (HTTP 200)"},
        {200, "{\"ok\":\"true\"," + id + ",\"claimToken\":\"" + token48 + "\"}",
         "error:reservation failed (HTTP 200)"},
        {409, "[]", "taken:reservation failed (HTTP 409)"},
    };
    for (const auto& c : cases) {
        Peer peer([&](const net::StubRequest&) { return json_reply(c.status, c.body); });
        auto s = service_for(peer);
        auto outcome = reserve(s);
        std::string got;
        if (!outcome)
            got = "error:" + outcome.error().display();
        else if (auto* r = std::get_if<Reserved>(&*outcome))
            got = "reserved:" + std::to_string(r->reservation.version);
        else
            got = "taken:" + std::get<Taken>(*outcome).message;
        EXPECT_EQ(got, c.outcome) << c.body;
    }
}

} // namespace
} // namespace remote_test
