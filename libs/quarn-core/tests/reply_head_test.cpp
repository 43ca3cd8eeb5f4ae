// A reply's head written directly must be the bytes the HTTP library's serializer writes for the
// same reply; the replies it would edit are left to the serializer.
#include "server/connection_io.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>

#include <sstream>

namespace quarn_core::server::reply_head_test {
namespace {

Response reply(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
               std::string body) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

std::string serialized(const Response& r, unsigned version, bool keep_alive) {
    std::ostringstream out;
    out << to_beast(r, version, keep_alive);
    return out.str();
}

TEST(ReplyHead, SameBytesAsTheSerializer) {
    const std::vector<Response> replies = {
        reply(200, {{"content-type", "application/json"}, {"cache-control", "no-store"}},
              R"({"ok":true,"data":null})"),
        reply(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found"),
        reply(201, {}, ""),
        reply(403, {{"vary", "Origin"}, {"vary", "Accept"}}, std::string(70000, 'x')),
        reply(599, {{"x-a", ""}}, "?"), // no reason phrase of its own
        reply(999, {}, "last"),
        reply(200, {{"x-inner", "a  b\tc"}}, "inner blanks are kept"),
    };
    // One buffer for every head, as a connection keeps it: what a longer head left never shows.
    std::string head(300, '#');
    for (const auto& r : replies) {
        for (const unsigned version : {10u, 11u}) {
            for (const bool keep_alive : {false, true}) {
                ASSERT_TRUE(plain_head(r, version, keep_alive, head)) << r.status;
                EXPECT_EQ(head + r.body, serialized(r, version, keep_alive))
                    << r.status << " HTTP/" << version << " keep-alive " << keep_alive;
            }
        }
    }
}

TEST(ReplyHead, RepliesTheSerializerWouldEditAreLeftToIt) {
    const std::vector<Response> replies = {
        reply(204, {}, ""),
        reply(304, {}, ""),
        reply(101, {}, ""),
        reply(1000, {}, ""),
        reply(200, {{"Connection", "close"}}, ""),
        reply(200, {{"content-length", "3"}}, "abc"),
        reply(200, {{"Transfer-Encoding", "chunked"}}, ""),
        reply(200, {{"x-a", " leading"}}, ""),
        reply(200, {{"x-a", "trailing\t"}}, ""),
        reply(200, {{"", "no name"}}, ""),
    };
    std::string head;
    for (const auto& r : replies)
        EXPECT_FALSE(plain_head(r, 11, true, head)) << r.status;
}

} // namespace
} // namespace quarn_core::server::reply_head_test
