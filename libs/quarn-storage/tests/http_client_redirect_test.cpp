// The HTTP client's redirects: refused unless the policy follows them, never from HTTPS to HTTP,
// at most twenty, and a reply that is not HTTP along the way.
#include "http_client_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http_client_test {
namespace {

TEST(HttpClient, RedirectRefusedUnlessThePolicyFollows) {
    StubServer plain([](const StubRequest& r) {
        if (r.path == "/moved") {
            StubReply reply = text(302, "");
            reply.headers = {{"Location", "/target"}};
            return reply;
        }
        return text(200, "target");
    });
    StubServer secure(
        [](const StubRequest& r) {
            if (r.path == "/moved") {
                StubReply reply = text(302, "");
                reply.headers = {{"Location", "/target"}};
                return reply;
            }
            return text(200, "secure target");
        },
        tls());
    auto client = make_client();

    auto refused = get(*client, plain.base_url() + "/moved");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "redirect refused");
    EXPECT_EQ(plain.request_count(), 1u);

    auto followed = get(*client, secure.base_url("localhost") + "/moved", kFollow);
    ASSERT_TRUE(followed.has_value()) << followed.error().display();
    EXPECT_EQ(followed->body, "secure target");
    EXPECT_TRUE(followed->redirected);

    // Followed redirects may only lead to https: plain http targets are refused.
    auto to_http = get(*client, plain.base_url() + "/moved", kFollow);
    ASSERT_FALSE(to_http.has_value());
    EXPECT_EQ(to_http.error().display(), "redirect refused");
}

TEST(HttpClient, RedirectFromHttpsToHttpIsRefused) {
    StubServer plain([](const StubRequest&) { return text(200, "plain"); });
    StubServer secure(
        [&](const StubRequest&) {
            StubReply reply = text(301, "");
            reply.headers = {{"Location", plain.base_url() + "/x"}};
            return reply;
        },
        tls());
    auto client = make_client();
    auto r = get(*client, secure.base_url() + "/", kFollow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "redirect refused");
    EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpClient, AReplyThatIsNotHttpIsAProtocolErrorWhetherOrNotRedirectsAreFollowed) {
    auto garbage = [](const StubRequest&) {
        StubReply reply;
        reply.raw = "\x16\x03 not an HTTP reply at all\r\n\r\n";
        return reply;
    };
    StubServer plain(garbage);
    StubServer secure(garbage, tls());
    // A redirect that is followed to a target answering garbage.
    StubServer bouncing(
        [](const StubRequest& r) {
            if (r.path == "/moved") {
                StubReply reply = text(302, "");
                reply.headers = {{"Location", "/garbage"}};
                return reply;
            }
            StubReply reply;
            reply.raw = "garbage";
            return reply;
        },
        tls());
    auto client = make_client();

    auto unfollowed = get(*client, plain.base_url() + "/");
    ASSERT_FALSE(unfollowed.has_value());
    ASSERT_NE(unfollowed.error().network(), nullptr) << unfollowed.error().display();
    const std::string protocol_error = unfollowed.error().display();
    EXPECT_EQ(protocol_error, "Received HTTP/0.9 when not allowed");

    for (const auto& url :
         {plain.base_url() + "/", secure.base_url() + "/", bouncing.base_url() + "/moved"}) {
        SCOPED_TRACE(url);
        auto followed = get(*client, url, kFollow);
        ASSERT_FALSE(followed.has_value());
        EXPECT_FALSE(followed.error().is_redirect());
        EXPECT_EQ(followed.error().display(), protocol_error);
    }
    EXPECT_EQ(bouncing.request_count(), 2u) << "the redirect was followed";
}

TEST(HttpClient, FollowsUpToTwentyRedirects) {
    // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
    StubServer secure(
        [](const StubRequest& r) {
            const int n = std::stoi(r.path.substr(5));
            if (n == 0) return text(200, "landed");
            StubReply reply = text(307, "");
            reply.headers = {{"Location", "/hop/" + std::to_string(n - 1)}};
            return reply;
        },
        tls());
    auto client = make_client();
    for (const auto& [hops, ok] :
         {std::pair{1, true}, {19, true}, {20, true}, {21, false}, {25, false}}) {
        SCOPED_TRACE(hops);
        auto r = get(*client, secure.base_url() + "/hop/" + std::to_string(hops), kFollow);
        if (ok) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "landed");
            EXPECT_TRUE(r->redirected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "redirect refused");
        }
    }
}

} // namespace
} // namespace http_client_test
