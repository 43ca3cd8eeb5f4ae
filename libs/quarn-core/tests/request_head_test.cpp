// A request head read directly must mean what the program's one HTTP/1.1 reader makes of the
// same bytes: every head read directly is compared with that reader's reading, field by field;
// heads outside the plain form must be left to it.
#include "server/request_reader.hpp"

#include "quarn_test/malformed_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_core::server::request_head_test {
namespace {

struct Reading {
    std::size_t size = 0;
    unsigned version = 0;
    bool keep_alive = false;
    std::optional<std::uint64_t> content_length;
    Request request;
};

std::optional<Reading> plain(std::string_view bytes) {
    Reading out;
    const auto head = read_plain_head(bytes, out.request);
    if (!head) return std::nullopt;
    out.size = head->size;
    out.version = head->version;
    out.keep_alive = head->keep_alive;
    out.content_length = head->content_length;
    return out;
}

// The one reader's reading of a head that is whole in `bytes`, as the routes see it; none when
// it refuses it.
std::optional<Reading> one_reader(std::string_view bytes) {
    Reading out;
    quarn_http1::Reader one(quarn_http1::Side::Request, kOneReaderLimits);
    out.size = one.feed(bytes);
    if (one.error() || one.phase() == quarn_http1::Phase::Head) return std::nullopt;
    out.version = 10 + one.head().minor;
    out.keep_alive = one.head().keep_alive();
    out.content_length = one.content_length();
    fill_request(one.head(), out.request);
    return out;
}

// When the head is read directly, the one reader reads it the same.
void expect_same(std::string_view bytes, const std::string& label) {
    const auto direct = plain(bytes);
    if (!direct) return;
    const auto one = one_reader(bytes);
    ASSERT_TRUE(one) << label << ": read directly, refused by the one reader";
    EXPECT_EQ(direct->size, one->size) << label;
    EXPECT_EQ(direct->version, one->version) << label;
    EXPECT_EQ(direct->keep_alive, one->keep_alive) << label;
    EXPECT_EQ(direct->content_length, one->content_length) << label;
    EXPECT_EQ(direct->request.method, one->request.method) << label;
    EXPECT_EQ(direct->request.target, one->request.target) << label;
    EXPECT_EQ(direct->request.path, one->request.path) << label;
    EXPECT_EQ(direct->request.authority, one->request.authority) << label;
    const auto a = direct->request.headers.entries();
    const auto b = one->request.headers.entries();
    ASSERT_EQ(a.size(), b.size()) << label;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i], b[i]) << label << ": field " << i;
        // Values read directly are taken as visible without a second look; the one reader's
        // are looked at when asked for: both must answer alike.
        EXPECT_EQ(header_view(direct->request.headers, a[i].first),
                  header_view(one->request.headers, b[i].first))
            << label << ": field " << i;
    }
}

// Bytes come into a connection's buffer.
void put(beast::flat_buffer& buffer, std::string_view bytes) {
    boost::asio::buffer_copy(buffer.prepare(bytes.size()),
                             boost::asio::buffer(bytes.data(), bytes.size()));
    buffer.commit(bytes.size());
}

const std::string kClientHead =
    "POST /v1/ipc/bench:noop HTTP/1.1\r\n"
    "Host: 127.0.0.1:40123\r\n"
    "Content-Length: 2\r\n"
    "content-type: application/json\r\n"
    "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG\r\n"
    "\r\n";

TEST(PlainHead, ReadsWhatClientsSendAsTheOneReaderDoes) {
    struct Case {
        const char* label;
        std::string bytes;
        unsigned version;
        bool keep_alive;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"a channel call", kClientHead + "[]", 11, true, 2},
        {"a GET with no body", "GET /v1/health HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", 11,
         true, std::nullopt},
        {"HTTP/1.0 keeps alive only when asked", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         10, true, std::nullopt},
        {"HTTP/1.0 without asking", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", 10, false, std::nullopt},
        {"close among other tokens", "GET / HTTP/1.1\r\nConnection: Upgrade ,\tCLOSE\r\n\r\n", 11,
         false, std::nullopt},
        {"close in a second Connection field",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n", 11, false,
         std::nullopt},
        {"blanks around and inside values",
         "GET / HTTP/1.1\r\nX-A: \t one  two\t \r\nX-B:\r\nX-C:   \r\n\r\n", 11, true,
         std::nullopt},
        {"a zero length, leading zeros", "POST /x HTTP/1.1\r\nContent-Length: 0\r\nX-N: 1\r\n\r\n",
         11, true, 0},
        {"leading zeros", "POST /x HTTP/1.1\r\ncontent-LENGTH: 007\r\n\r\n", 11, true, 7},
        {"an absolute target",
         "GET http://127.0.0.1:9/v1/health?x=1#f HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", 11, true,
         std::nullopt},
        {"a pipelined request after the head",
         "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", 11, true,
         std::nullopt},
        {"an unknown method and odd target bytes",
         "BREW /pot%20one?q=~!$&'()*+,;= HTTP/1.1\r\nX_Y.z: v\r\n\r\n", 11, true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto direct = plain(c.bytes);
        ASSERT_TRUE(direct) << c.label << ": left to the one reader";
        EXPECT_EQ(direct->version, c.version) << c.label;
        EXPECT_EQ(direct->keep_alive, c.keep_alive) << c.label;
        EXPECT_EQ(direct->content_length, c.length) << c.label;
        expect_same(c.bytes, c.label);
    }
    const auto call = plain(kClientHead + "[]");
    EXPECT_EQ(call->size, kClientHead.size());
    EXPECT_EQ(call->request.path, "/v1/ipc/bench:noop");
    EXPECT_EQ(call->request.headers.entries()[3].first, "authorization");
    const auto absolute = plain(cases[9].bytes);
    EXPECT_EQ(absolute->request.authority, "127.0.0.1:9");
    EXPECT_EQ(absolute->request.path, "/v1/health");
}

TEST(PlainHead, LeavesEveryOtherFormToTheOneReader) {
    const std::string big(kPlainHeadLimit, 'a');
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"a transfer coding beside a length",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"two lengths, even equal ones",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"},
        {"a length list", "POST / HTTP/1.1\r\nContent-Length: 3,3\r\n\r\n"},
        {"a signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n"},
        {"an empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n"},
        {"a length that may overflow",
         "POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n"},
        {"a folded line", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n"},
        {"a folded line by a tab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n"},
        {"a byte above ASCII in a value", "GET / HTTP/1.1\r\nX-A: caf\xc3\xa9\r\n\r\n"},
        {"a byte above ASCII in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n"},
        {"a control byte in a value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28)},
        {"DEL in a value", "GET / HTTP/1.1\r\nX-A: a\x7f\r\n\r\n"},
        {"a bare line feed", "GET / HTTP/1.1\nHost: a\r\n\r\n"},
        {"a bare line feed after a field", "GET / HTTP/1.1\r\nHost: a\n\r\n"},
        {"a carriage return alone", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n"},
        {"an empty line first", "\r\nGET / HTTP/1.1\r\n\r\n"},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"},
        {"an empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n"},
        {"a separator in a name", "GET / HTTP/1.1\r\nX(A): a\r\n\r\n"},
        {"Proxy-Connection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"},
        {"two authorizations",
         "GET / HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization: Bearer a\r\n\r\n"},
        {"an empty Connection element", "GET / HTTP/1.1\r\nConnection: close,,x\r\n\r\n"},
        {"a quoted Connection value", "GET / HTTP/1.1\r\nConnection: \"close\"\r\n\r\n"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n"},
        {"a lower-case version", "GET / http/1.1\r\n\r\n"},
        {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n"},
        {"a tab for a space", "GET\t/ HTTP/1.1\r\n\r\n"},
        {"no target", "GET HTTP/1.1\r\n\r\n"},
        {"not all there", "GET / HTTP/1.1\r\nHost: a\r\n"},
        {"not all there, in the line", "GET / HTTP/1.1\r\nHo"},
        {"longer than the plain limit", "GET / HTTP/1.1\r\nX-A: " + big + "\r\n\r\n"},
        {"nothing", ""},
    };
    for (const auto& [label, bytes] : cases) {
        Request request;
        EXPECT_FALSE(read_plain_head(bytes, request)) << label;
    }
}

// Every byte of a client's head in turn replaced by each of a set of bytes that matter to the
// grammar: whatever is read directly is read the same by the one reader.
TEST(PlainHead, AnyOneByteChangeReadDirectlyIsReadTheSameByTheOneReader) {
    const std::string base = kClientHead + "[]";
    const char replacements[] = {'\r', '\n', ' ', '\t', ':', ',', '\0', '\x7f', '\x80', '\xff',
                                 'A',  'z',  '0', '"',  '(', '/', '%',  '?',    ';',    '-'};
    std::size_t read_directly = 0;
    for (std::size_t at = 0; at < kClientHead.size(); ++at) {
        for (const char r : replacements) {
            std::string bytes = base;
            bytes[at] = r;
            if (plain(bytes)) ++read_directly;
            expect_same(bytes, "byte " + std::to_string(static_cast<unsigned char>(r)) + " at " +
                                   std::to_string(at));
        }
    }
    // Most changes inside names and values keep the plain form; the comparison had work to do.
    EXPECT_GT(read_directly, kClientHead.size() * 3);
}

// The path is the target up to its first '?' or '#', wherever in a word of eight bytes it falls.
TEST(PlainHead, PathEndsAtTheFirstQueryOrFragmentMark) {
    for (std::size_t size = 1; size <= 24; ++size) {
        const std::string plain_target = "/" + std::string(size - 1, 'p');
        for (std::size_t at = 1; at <= size; ++at) {
            for (const char* marks : {"?", "#", "?#", "#?"}) {
                std::string target = plain_target.substr(0, at) + marks + plain_target.substr(at);
                Request request;
                split_target(target, request);
                EXPECT_EQ(request.path, plain_target.substr(0, at))
                    << target << " (" << marks << " at " << at << ")";
            }
        }
        Request request;
        split_target(plain_target, request);
        EXPECT_EQ(request.path, plain_target);
    }
    Request request;
    split_target("http://127.0.0.1:9?x", request);
    EXPECT_EQ(request.authority, "127.0.0.1:9");
    EXPECT_EQ(request.path, "/");
}

// A field is found by its name only when every byte of it matches (in any case), whatever its
// length and wherever the difference is.
TEST(PlainHead, HeaderNamesMatchOnlyWhole) {
    for (std::size_t size = 1; size <= 20; ++size) {
        std::string name;
        for (std::size_t i = 0; i < size; ++i)
            name += static_cast<char>('a' + i % 26);
        Headers headers;
        headers.add(name, "v");
        EXPECT_EQ(headers.first_visible(name), "v") << name;
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(c - 'a' + 'A');
        EXPECT_EQ(headers.first_visible(upper), "v") << upper;
        EXPECT_FALSE(headers.first_visible(name + "a")) << name;
        EXPECT_FALSE(headers.first_visible(name.substr(1))) << name;
        for (std::size_t at = 0; at < size; ++at) {
            std::string other = name;
            other[at] = '-';
            EXPECT_FALSE(headers.first_visible(other)) << other;
            EXPECT_EQ(headers.count(other), 0u) << other;
        }
    }
}

// Heads outside the plain form that break a rule, refused as the one reader refuses them,
// whether they come whole or a byte at a time.
TEST(PlainHead, ReaderRefusesWhatTheOneReaderRefusesInAnyPieces) {
    auto cases = quarn_test::malformed::framing_cases({"POST", "/x", {{"Host", "a"}}, "abc"});
    cases.push_back(
        {"a head past the one reader's limit",
         "GET /x HTTP/1.1\r\nX-A: " + std::string(kOneReaderLimits.head, 'a') + "\r\n\r\n", 400});
    for (const auto& c : cases) {
        for (const bool whole : {true, false}) {
            SCOPED_TRACE(c.what + (whole ? " whole" : " a byte at a time"));
            RequestReader reader;
            beast::flat_buffer buffer;
            auto head = RequestReader::Head::More;
            const std::string_view bytes = c.bytes;
            for (std::size_t at = 0; at < bytes.size() && head == RequestReader::Head::More;) {
                const std::size_t n = whole ? bytes.size() : 1;
                put(buffer, bytes.substr(at, n));
                at += n;
                head = reader.head_from_buffer(buffer);
            }
            ASSERT_EQ(head, RequestReader::Head::Failed);
            ASSERT_TRUE(reader.refusal());
            EXPECT_EQ(reader.refusal()->status, c.status) << reader.refusal()->text;
        }
    }
    // A connection that ends inside a head is no refusal: nothing is answered.
    RequestReader reader;
    beast::flat_buffer buffer;
    put(buffer, "GET /x HTTP/1.1\r\nHo");
    EXPECT_EQ(reader.head_from_buffer(buffer), RequestReader::Head::More);
    EXPECT_FALSE(reader.refusal());
}

TEST(PlainHead, ReaderFallsBackForAChunkedBodyAndReadsAPlainOne) {
    {
        RequestReader reader;
        beast::flat_buffer buffer;
        put(buffer,
            "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET");
        ASSERT_EQ(reader.head_from_buffer(buffer), RequestReader::Head::Done);
        EXPECT_TRUE(reader.chunked());
        EXPECT_FALSE(reader.is_done());
        EXPECT_FALSE(reader.body_from_buffer(buffer, 100));
        EXPECT_TRUE(reader.is_done());
        EXPECT_EQ(reader.request().body, "abc");
        EXPECT_EQ(buffer.size(), 3u); // the next request's first bytes stay
    }
    {
        RequestReader reader;
        beast::flat_buffer buffer;
        put(buffer, "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeGET");
        ASSERT_EQ(reader.head_from_buffer(buffer), RequestReader::Head::Done);
        EXPECT_FALSE(reader.chunked());
        EXPECT_EQ(reader.content_length(), 5u);
        EXPECT_EQ(reader.body_from_buffer(buffer, 4), http::error::body_limit);
        EXPECT_FALSE(reader.body_from_buffer(buffer, 5));
        EXPECT_TRUE(reader.is_done());
        EXPECT_EQ(reader.request().body, "abcde");
        EXPECT_EQ(buffer.size(), 3u);
        // The next request on the connection starts from nothing but the room kept.
        reader.next();
        EXPECT_TRUE(reader.request().body.empty());
        EXPECT_TRUE(reader.request().headers.entries().empty());
        EXPECT_TRUE(reader.request().method.empty());
    }
}

} // namespace
} // namespace quarn_core::server::request_head_test
