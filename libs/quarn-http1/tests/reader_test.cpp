// The HTTP/1.1 reader: messages read the same whatever pieces they arrive in, the framing rules,
// and every cap a peer could push against, each refused at its cap and not after.
#include "quarn_http1/host.hpp"
#include "quarn_http1/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reader_test {
namespace {

using namespace quarn_http1;

struct Read {
    std::optional<Error> error;
    std::vector<Head> heads;
    std::vector<std::string> bodies;
    std::size_t taken = 0;
};

// Reads messages one after another from `input` delivered in pieces of `piece` bytes (0: all at
// once), as a keep-alive connection would, then closes.
Read read_all(Side side, std::string_view input, std::size_t piece, Limits limits = {}) {
    Read out;
    Reader reader(side, limits);
    std::string pending;
    std::size_t at = 0;
    for (;;) {
        if (pending.empty()) {
            if (at == input.size()) {
                if (!reader.started()) break;
                if (!reader.close()) {
                    out.error = reader.error();
                } else {
                    out.heads.push_back(reader.head());
                    out.bodies.push_back(reader.body());
                }
                break;
            }
            const std::size_t n =
                piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
            pending.assign(input.substr(at, n));
            at += n;
        }
        const auto taken = reader.feed(pending);
        if (reader.error()) {
            out.error = reader.error();
            break;
        }
        pending.erase(0, taken);
        out.taken += taken;
        if (reader.phase() == Phase::Done) {
            out.heads.push_back(reader.head());
            out.bodies.push_back(reader.body());
            reader.reset();
        }
    }
    return out;
}

std::string fields_text(const Head& h) {
    std::string out;
    for (const auto& f : h.fields)
        out += f.name + "=" + f.value + ";";
    return out;
}

TEST(Http1Reader, MessagesReadTheSameInAnyPieces) {
    const std::string pipelined =
        "\r\nPOST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length:  5 \r\n"
        "X-Empty:\r\nAuthorization: Bearer \xe9t\r\n\r\nhello"
        "POST /v1/ipc/a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
        "3;name=\"v\"\r\nabc\r\n0002 \r\nde\r\n0\r\nx-sum: 1\r\n\r\n"
        "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    for (const std::size_t piece : {0, 1, 2, 3, 7, 64}) {
        SCOPED_TRACE(piece);
        const auto r = read_all(Side::Request, pipelined, piece);
        ASSERT_FALSE(r.error) << describe(*r.error);
        ASSERT_EQ(r.heads.size(), 3u);
        EXPECT_EQ(r.taken, pipelined.size());
        EXPECT_EQ(r.heads[0].method, "POST");
        EXPECT_EQ(r.heads[0].target, "/mcp?x=1");
        EXPECT_EQ(fields_text(r.heads[0]),
                  "host=127.0.0.1:9;content-length=5;x-empty=;authorization=Bearer \xe9t;");
        EXPECT_EQ(r.bodies[0], "hello");
        EXPECT_EQ(r.bodies[1], "abcde");
        EXPECT_EQ(r.heads[2].minor, 0u);
        EXPECT_TRUE(r.heads[2].keep_alive());
        EXPECT_EQ(r.bodies[2], "");
    }
    const std::string answers =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}"
        "HTTP/1.1 204 No Content\r\ncontent-length: 9\r\n\r\n"
        "HTTP/1.1 404\r\ntransfer-encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
        "HTTP/1.0 200 OK\r\n\r\nuntil the close";
    for (const std::size_t piece : {0, 1, 5}) {
        SCOPED_TRACE(piece);
        const auto r = read_all(Side::Response, answers, piece);
        ASSERT_FALSE(r.error) << describe(*r.error);
        ASSERT_EQ(r.heads.size(), 4u);
        EXPECT_EQ(r.heads[0].status, 200u);
        EXPECT_EQ(r.bodies[0], "{}");
        EXPECT_EQ(r.heads[1].status, 204u);
        EXPECT_EQ(r.bodies[1], "");
        EXPECT_EQ(r.heads[2].status, 404u);
        EXPECT_EQ(r.bodies[2], "x");
        EXPECT_EQ(r.bodies[3], "until the close");
    }
}

TEST(Http1Reader, FeedingStopsAtTheEndOfTheHeadAndOfTheMessage) {
    Reader reader(Side::Request, Limits{.body = 4});
    const std::string bytes = "POST /a HTTP/1.1\r\ncontent-length: 9\r\n\r\nnine more"
                              "GET /b HTTP/1.1\r\n\r\n";
    const auto head = reader.feed(bytes);
    ASSERT_FALSE(reader.error());
    EXPECT_EQ(bytes.substr(head, 4), "nine");
    EXPECT_EQ(reader.phase(), Phase::Body);
    // The route's own cap is set from the head before any of the body is taken.
    EXPECT_TRUE(reader.declared_too_large());
    reader.limit_body(9);
    EXPECT_FALSE(reader.declared_too_large());
    EXPECT_EQ(reader.feed(std::string_view(bytes).substr(head)), 9u);
    EXPECT_EQ(reader.phase(), Phase::Done);
    EXPECT_EQ(reader.body(), "nine more");
    EXPECT_EQ(reader.feed(std::string_view(bytes).substr(head + 9)), 0u);
    EXPECT_FALSE(reader.error());
}

TEST(Http1Reader, FramingAndSyntaxRefusals) {
    const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    const struct {
        Side side;
        std::string input;
        Error error;
    } cases[] = {
        {Side::Request, "POST / HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 1\r\n\r\nx",
         Error::RepeatedLength},
        {Side::Request, "POST / HTTP/1.1\r\ncontent-length: 1\r\nContent-Length: 2\r\n\r\nxy",
         Error::RepeatedLength},
        {Side::Request, "POST / HTTP/1.1\r\ncontent-length: 1, 1\r\n\r\nx", Error::BadLength},
        {Side::Request, "POST / HTTP/1.1\r\ncontent-length: +1\r\n\r\nx", Error::BadLength},
        {Side::Request, "POST / HTTP/1.1\r\ncontent-length: 18446744073709551616\r\n\r\n",
         Error::BadLength},
        {Side::Request, "POST / HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n",
         Error::UnsupportedCoding},
        {Side::Request,
         "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n",
         Error::UnsupportedCoding},
        {Side::Request,
         "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 3\r\n\r\n",
         Error::LengthAndChunked},
        {Side::Request, "GET / HTTP/1.1\r\na: b\r\n c\r\n\r\n", Error::BadField},
        {Side::Request, "GET / HTTP/1.1\r\na : b\r\n\r\n", Error::BadField},
        {Side::Request, "GET / HTTP/1.1\r\na: b\nc: d\r\n\r\n", Error::BadField},
        {Side::Request, std::string("GET / HTTP/1.1\r\na: b\0c\r\n\r\n", 26), Error::BadField},
        {Side::Request, "GET / HTTP/1.1\r\na: b\rc\r\n\r\n", Error::BadField},
        // A CR alone is refused when the byte after it comes, with no line end after it.
        {Side::Request, "GET / HTTP/1.1\r\na: b\rc", Error::BadField},
        {Side::Request, "GET / HTTP/1.1\rHost: a", Error::BadStartLine},
        {Side::Request, "GET / HTTP/1.1\nHost: a\n\n", Error::BadStartLine},
        {Side::Request, "GET / HTTP/1.1\r\nHost: a\n\n", Error::BadField},
        {Side::Request,
         "GET / HTTP/1.1\r\nauthorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
         Error::RepeatedAuthorization},
        {Side::Request, "GET /  HTTP/1.1\r\n\r\n", Error::BadStartLine},
        {Side::Request, "GET / HTTP/2.0\r\n\r\n", Error::BadStartLine},
        {Side::Request, "GET /\x7f HTTP/1.1\r\n\r\n", Error::BadStartLine},
        {Side::Response, "HTTP/1.1 2000 OK\r\n\r\n", Error::BadStartLine},
        {Side::Response, "HTTP/1.1 099 Low\r\n\r\n", Error::BadStartLine},
        {Side::Response, chunked + "10000000000000000\r\n", Error::BadChunk},
        {Side::Response, chunked + "z\r\n", Error::BadChunk},
        {Side::Response, chunked + "1 x\r\n", Error::BadChunk},
        {Side::Response, chunked + "2\r\nabXY", Error::BadChunk},
        {Side::Response, chunked + "0\r\nnot a field\r\n\r\n", Error::BadChunk},
        {Side::Response, chunked + "2\nab\r\n0\r\n\r\n", Error::BadChunk},
        {Side::Response, chunked + "2\rab", Error::BadChunk},
        {Side::Response, chunked + "2\r\nab\n0\r\n\r\n", Error::BadChunk},
        {Side::Response, chunked + "2\r\nab\r\n0\n\r\n", Error::BadChunk},
        {Side::Response, chunked + "2\r\nab\r\n0\r\n\n", Error::BadChunk},
        {Side::Response, chunked + "2\r\nab\r\n0\r\nx: y\rz", Error::BadChunk},
        {Side::Response, "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nabc", Error::CutShort},
        {Side::Response, chunked + "5\r\nab", Error::CutShort},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {0, 1}) {
            SCOPED_TRACE(c.input + " in pieces of " + std::to_string(piece));
            const auto r = read_all(c.side, c.input, piece);
            ASSERT_TRUE(r.error);
            EXPECT_EQ(*r.error, c.error) << describe(*r.error);
        }
    }
}

TEST(Http1Reader, EveryCapIsHeldAtTheCapNotAfter) {
    const Limits limits{.head = 256, .fields = 4, .chunk_line = 32, .trailer = 64, .body = 100};
    const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    const struct {
        std::string name;
        Side side;
        std::string input;
        Error error;
        std::size_t most_taken; // what the reader may take before it refuses
    } cases[] = {
        {"a chunk the size of all memory", Side::Response, chunked + "ffffffffffffffff\r\n",
         Error::BodyTooLarge, chunked.size() + 18},
        {"chunks that add up past the cap", Side::Response,
         chunked + "40\r\n" + std::string(64, 'a') + "\r\n40\r\n", Error::BodyTooLarge,
         chunked.size() + 4 + 66 + 4},
        {"a chunk line without end", Side::Response, chunked + std::string(100000, '0'),
         Error::ChunkLineTooLong, chunked.size() + 32},
        {"extensions without end", Side::Response, chunked + "1;" + std::string(100000, 'e'),
         Error::ChunkLineTooLong, chunked.size() + 32},
        {"trailers without end", Side::Response, chunked + "0\r\n" + std::string(5000, 'x'),
         Error::TrailerTooLarge, chunked.size() + 3 + 64},
        {"trailer lines without end", Side::Response,
         chunked + "0\r\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 1000; ++i)
                     lines += "t: 1\r\n";
                 return lines;
             }(),
         Error::TrailerTooLarge, chunked.size() + 3 + 64},
        {"a head without end", Side::Request, "GET / HTTP/1.1\r\n" + std::string(100000, 'h'),
         Error::HeadTooLarge, 256},
        // A CR alone is judged within the room before the room is: the same refusal whether
        // the line comes whole or a byte at a time.
        {"a lone CR in a head without end", Side::Request, "G\rET" + std::string(100000, 'h'),
         Error::BadStartLine, 3},
        {"a lone CR past the head's room", Side::Request,
         "GET / HTTP/1.1\r\n" + std::string(239, 'h') + "\rx" + std::string(1000, 'h'),
         Error::HeadTooLarge, 256},
        {"a lone CR in a chunk line without end", Side::Response,
         chunked + "1\r;" + std::string(100000, '0'), Error::BadChunk, chunked.size() + 3},
        {"empty lines without end", Side::Request, std::string(100000, '\n'), Error::BadStartLine,
         1},
        {"CRLFs without end", Side::Request,
         [] {
             std::string crlf;
             for (int i = 0; i < 1000; ++i)
                 crlf += "\r\n";
             return crlf;
         }(),
         Error::HeadTooLarge, 256},
        {"too many fields", Side::Request,
         "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5\r\n\r\n", Error::TooManyFields,
         200},
        {"a body that runs to the close", Side::Response,
         "HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'b'), Error::BodyTooLarge, 19 + 1000},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {0, 1, 13}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            Reader reader(c.side, limits);
            std::size_t taken = 0, at = 0;
            std::optional<Error> error;
            while (at < c.input.size() && !error) {
                const auto n =
                    piece == 0 ? c.input.size() - at : std::min(piece, c.input.size() - at);
                std::string_view bytes(c.input.data() + at, n);
                while (!bytes.empty()) {
                    const auto got = reader.feed(bytes);
                    EXPECT_LE(reader.body().size(), limits.body);
                    if (reader.error()) {
                        error = reader.error();
                        break;
                    }
                    if (got == 0) break;
                    taken += got;
                    bytes.remove_prefix(got);
                }
                at += n;
            }
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, c.error) << describe(*error);
            EXPECT_LE(taken, c.most_taken);
            // A failed reader stays failed and takes nothing.
            EXPECT_EQ(reader.feed("more"), 0u);
            EXPECT_EQ(reader.error(), c.error);
        }
    }
}

TEST(Http1Reader, SizesAreReadWithoutWrapping) {
    EXPECT_EQ(parse_length("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(parse_length("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_length("00000000000000000000000000042"), 42u);
    EXPECT_EQ(parse_length(""), std::nullopt);
    EXPECT_EQ(parse_length("4 2"), std::nullopt);
    EXPECT_EQ(parse_chunk_size("ffffffffffffffff"), 18446744073709551615ull);
    EXPECT_EQ(parse_chunk_size("10000000000000000"), std::nullopt);
    EXPECT_EQ(parse_chunk_size("000000000000000000000001F"), 31u);
    EXPECT_EQ(parse_chunk_size("-1"), std::nullopt);
}

TEST(Http1Reader, KeepAliveAndFieldLookups) {
    const struct {
        std::string head;
        bool keep;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: upgrade\r\nConnection: CLOSE\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        const auto r = read_all(Side::Request, c.head, 0);
        ASSERT_EQ(r.heads.size(), 1u) << c.head;
        EXPECT_EQ(r.heads[0].keep_alive(), c.keep) << c.head;
    }
    const auto r = read_all(Side::Request, "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\nB: 3\r\n\r\n", 0);
    ASSERT_EQ(r.heads.size(), 1u);
    EXPECT_EQ(*r.heads[0].first("a"), "1");
    EXPECT_EQ(r.heads[0].count("a"), 2u);
    EXPECT_EQ(r.heads[0].first("c"), nullptr);
}

TEST(Http1Reader, TooManyInterimAnswersAreRefused) {
    std::string answers;
    for (int i = 0; i < 9; ++i)
        answers += "HTTP/1.1 100 Continue\r\n\r\n";
    const auto r = read_all(Side::Response, answers + "HTTP/1.1 200 OK\r\n\r\n", 0);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, Error::BadStartLine);
}

TEST(Http1Host, LoopbackNamesWithTheirPortOnly) {
    const struct {
        std::string_view host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true},     {"LocalHost:8080", true},   {"[::1]:8080", true},
        {"127.0.0.1", false},         {"127.0.0.1:80800", false}, {"127.0.0.1:808", false},
        {"evil.example:8080", false}, {"127.0.0.2:8080", false},  {":8080", false},
        {"localhost.:8080", false},   {"[::1]8080", false},       {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loopback_host(c.host, 8080), c.allowed) << c.host;
}

} // namespace
} // namespace reader_test
