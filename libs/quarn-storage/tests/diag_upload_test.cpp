// The diagnostics upload against stub servers that never end their reply: the policy's deadline,
// fitted to the upload's size, and a reply refused by size.
#include "diag_service_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace diag_service_test {
namespace {

TEST(DiagUpload, AReplyThatNeverEndsFailsAtThePolicysDeadline) {
    // The reply comes a byte every 50 ms: never idle, never done.
    StubServer server([](const StubRequest&) {
        StubReply r;
        r.body = std::string(400, ' ');
        r.piece = 1;
        r.gap = 50ms;
        return r;
    });
    auto client = quarn_storage::http::client::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    auto policy = quarn_storage::diag::diag_upload_policy();
    EXPECT_EQ(policy.deadline, quarn_storage::diag::kUploadDeadline);
    policy.deadline = 300ms;
    HttpDiagTransport transport(*client, policy);
    const auto started = std::chrono::steady_clock::now();
    auto r = quarn_storage::testing::run_awaitable(
        transport.post(server.base_url() + "/upload", {}, "batch"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(DiagUpload, TheDeadlineFitsTheSizeOfTheUpload) {
    // A valid reply held back a byte every 20 ms: it takes about 0.6 s to arrive whole.
    StubServer server([](const StubRequest&) {
        StubReply r;
        r.body = R"({"ok":true,"ref":"diag-abcdef"})";
        r.piece = 1;
        r.gap = 20ms;
        return r;
    });
    auto client = quarn_storage::http::client::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    // The same rule at a quicker scale: 200 ms, then a millisecond a byte.
    const quarn_storage::http::ExchangePace pace{
        .floor = 200ms, .bytes_per_second = 1000, .cap = quarn_storage::diag::kUploadDeadline};
    HttpDiagTransport transport(*client, quarn_storage::diag::diag_upload_policy(), pace);

    const auto started = std::chrono::steady_clock::now();
    auto small = quarn_storage::testing::run_awaitable(
        transport.post(server.base_url() + "/upload", {}, "batch"));
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // A large upload is given the time its bytes need, and the same reply gets through.
    auto large = quarn_storage::testing::run_awaitable(
        transport.post(server.base_url() + "/upload", {}, std::string(8000, 'b')));
    ASSERT_TRUE(large.has_value()) << large.error();
    EXPECT_EQ(large->status, 200);
    EXPECT_EQ(large->body, R"({"ok":true,"ref":"diag-abcdef"})");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(DiagUpload, ABatchOfLinesEndsWithinTensOfSecondsAndABundleWithinTheCap) {
    const auto& pace = quarn_storage::diag::kUploadPace;
    EXPECT_LE(pace.deadline_for(64 * 1024), std::chrono::seconds(40));
    EXPECT_EQ(pace.deadline_for(std::uint64_t{1} << 40), quarn_storage::diag::kUploadDeadline);
}

TEST(DiagUpload, AReplyWithEndlessChunkExtensionsIsRefusedBySize) {
    StubServer server([](const StubRequest&) {
        StubReply r;
        r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=";
        r.raw_repeat = std::string(4096, 'e');
        return r;
    });
    auto client = quarn_storage::http::client::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    // The upload's own time limits are far away: only the bound on chunk metadata ends it.
    HttpDiagTransport transport(*client);
    const auto started = std::chrono::steady_clock::now();
    auto r = quarn_storage::testing::run_awaitable(
        transport.post(server.base_url() + "/upload", {}, "batch"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "response too large");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

} // namespace
} // namespace diag_service_test
