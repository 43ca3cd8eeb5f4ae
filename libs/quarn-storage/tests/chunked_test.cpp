// The chunked decoder on its own: framing split anywhere, the bounds on its metadata, and
// codings it refuses.
#include "quarn_storage/http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace chunked_test {

namespace {

using quarn_storage::http::chunked::Decoder;
using quarn_storage::http::chunked::kMaxChunkLine;
using quarn_storage::http::chunked::kMaxTrailers;
using Status = Decoder::Status;

const std::string kCoded = "4;a=b\r\nWiki\r\n6\r\npedia \r\ne;q=\"x\"\r\nin \r\n\r\nchunks.\r\n"
                           "0\r\nExpires: never\r\n\r\n";

TEST(ChunkedDecoder, DecodesWhateverThePieceSize) {
    for (std::size_t piece = 1; piece <= kCoded.size(); ++piece) {
        SCOPED_TRACE(piece);
        Decoder d;
        std::string body;
        Status last = Status::More;
        for (std::size_t at = 0; at < kCoded.size(); at += piece)
            last = d.feed(std::string_view(kCoded).substr(at, piece), body);
        EXPECT_EQ(last, Status::Done);
        EXPECT_EQ(body, "Wikipedia in \r\n\r\nchunks.");
    }
}

TEST(ChunkedDecoder, BareLineFeedsAndBytesAfterTheEnd) {
    Decoder d;
    std::string body;
    EXPECT_EQ(d.feed("3\nabc\n0\n\nHTTP/1.1 200 OK\r\n", body), Status::Done);
    EXPECT_EQ(body, "abc");
    EXPECT_EQ(d.feed("more", body), Status::Done);
    EXPECT_EQ(body, "abc");
}

TEST(ChunkedDecoder, AChunkLineIsHeldUpToItsBoundOnly) {
    const std::string head = "5;x=";
    {
        Decoder d;
        std::string body;
        const std::string at_bound = head + std::string(kMaxChunkLine - head.size(), 'e');
        EXPECT_EQ(d.feed(at_bound, body), Status::More);
        EXPECT_EQ(d.feed("\nhello\r\n0\r\n\r\n", body), Status::Done);
        EXPECT_EQ(body, "hello");
    }
    Decoder d;
    std::string body;
    EXPECT_EQ(d.feed(head, body), Status::More);
    for (std::size_t fed = head.size(); fed < kMaxChunkLine; fed += 1000)
        ASSERT_EQ(d.feed(std::string(1000, 'e'), body),
                  fed + 1000 > kMaxChunkLine ? Status::TooLarge : Status::More);
    EXPECT_EQ(d.status(), Status::TooLarge);
    EXPECT_EQ(d.feed("\nhello\r\n", body), Status::TooLarge);
    EXPECT_TRUE(body.empty());
}

TEST(ChunkedDecoder, TrailersAreBoundedTogether) {
    Decoder d;
    std::string body;
    ASSERT_EQ(d.feed("1\r\nz\r\n0\r\n", body), Status::More);
    const std::string line = "X-Flood: " + std::string(990, 't') + "\r\n";
    Status s = Status::More;
    std::size_t sent = 0;
    while (s == Status::More && sent <= kMaxTrailers) {
        s = d.feed(line, body);
        sent += line.size();
    }
    EXPECT_EQ(s, Status::TooLarge);
    EXPECT_GT(sent, kMaxTrailers);
    EXPECT_EQ(body, "z");
}

TEST(ChunkedDecoder, RefusesWhatIsNotChunkedCoding) {
    for (const std::string coded : {"\r\n", "g\r\n", "-1\r\n", "4 x\r\n", "11111111111111111\r\n",
                                    "3\r\nabcX\r\n", "3\r\nabc\r\r\n"}) {
        SCOPED_TRACE(coded);
        Decoder d;
        std::string body;
        EXPECT_EQ(d.feed(coded, body), Status::Malformed);
    }
    // Sixteen hexadecimal digits still fit.
    Decoder d;
    std::string body;
    EXPECT_EQ(d.feed("000000000000000a;big\r\n", body), Status::More);
}

} // namespace

} // namespace chunked_test
