#include "vexlo_shell/media.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_test/refused_port.hpp"
#include "vexlo_shell_test/media_stub.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

namespace media_forward_test {

namespace media = vexlo_shell::media;
using vexlo_shell::SchemeRequest;
using vexlo_shell::SchemeResponse;

namespace {

struct Answered {
    SchemeResponse response;
    std::string body; // read from the stream when there is one
    std::vector<media::Warning> warnings;
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : response.headers)
            if (k == name) return v;
        return "<absent>";
    }
};

Answered run(const std::string& scheme, SchemeRequest req,
             std::optional<vexlo_shell::core_start::CoreInfo> core,
             std::optional<std::string> path) {
    Answered a;
    std::thread reader;
    media::forward(
        scheme, req, core, path,
        [&](SchemeResponse r) {
            a.response = std::move(r);
            if (a.response.body_fd >= 0) {
                // The forwarder keeps writing after it answered; read on while it does.
                const int fd = a.response.body_fd;
                reader = std::thread([fd, out = &a.body] {
                    char buf[8192];
                    ssize_t n;
                    while ((n = ::read(fd, buf, sizeof buf)) > 0)
                        out->append(buf, std::size_t(n));
                    ::close(fd);
                });
            }
        },
        [&](const media::Warning& w) { a.warnings.push_back(w); });
    // forward() returns after it closed its end, so the reader reaches the end of the stream.
    if (reader.joinable()) reader.join();
    return a;
}

vexlo_shell::core_start::CoreInfo core(const std::string& url) {
    return {url, std::string("secret-token"), std::nullopt};
}

SchemeRequest get(std::string uri, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return SchemeRequest{std::move(uri), "GET", "/", std::move(headers), "main"};
}

const std::vector<std::string> kCors{"access-control-allow-origin", "access-control-allow-headers",
                                     "access-control-allow-methods",
                                     "access-control-expose-headers"};

} // namespace

TEST(MediaSplit, UriFormsGiveFirstNameAndSegments) {
    struct Case {
        const char* scheme;
        const char* uri;
        std::optional<media::Split> want;
    };
    using S = media::Split;
    const Case cases[] = {
        {"quarn-track", "quarn-track://ABCdef", S{"abcdef", {}}},
        {"quarn-track", "quarn-track://abc/extra/more?x=1", S{"abc", {"extra", "more"}}},
        {"quarn-stem", "quarn-stem://t1/Set-A/Vocals", S{"t1", {"Set-A", "Vocals"}}},
        {"quarn-stem", "quarn-stem://t1//Set-A///Vocals/", S{"t1", {"Set-A", "Vocals"}}},
        {"quarn-stem", "quarn-stem://t1/a%2Fb/../x", S{"t1", {"a%2Fb", "..", "x"}}},
        {"quarn-track", "http://quarn-track.localhost/TRACK1", S{"track1", {}}},
        {"quarn-track", "http://localhost/track1/x", S{"track1", {"x"}}},
        {"quarn-track", "http://localhost/", std::nullopt},
        {"quarn-track", "http://localhost", std::nullopt},
        {"quarn-track", "quarn-track:abc", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media::split(c.scheme, c.uri), c.want) << c.uri;
}

TEST(MediaAnswer, CopiesOnlyKnownCleanHeadersInFixedOrder) {
    const media::answer::Headers core{
        {"Last-Modified", "x"},    {"Content-Type", "audio/wav"},
        {"Set-Cookie", "s=1"},     {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "a\nb"}, {"Accept-Ranges", "bytes\t"}};
    const media::answer::Headers want{{"content-type", "audio/wav"},
                                      {"accept-ranges", "bytes\t"},
                                      {"x-content-type-options", "nosniff"},
                                      {"last-modified", "x"}};
    EXPECT_EQ(media::answer::copied(core), want);
}

TEST(MediaAnswer, RangeIsForwardedOnlyWhenVisibleAscii) {
    EXPECT_EQ(media::forwardable_range({{"Range", "bytes=0-1023"}}), "bytes=0-1023");
    EXPECT_EQ(media::forwardable_range({{"range", "bytes=0-\xC3\xA9"}}), std::nullopt);
    EXPECT_EQ(media::forwardable_range({{"accept", "*/*"}}), std::nullopt);
}

TEST(MediaForward, RangeRequestIsAnswered206AndStreamedWithCorsHeaders) {
    const std::string audio = vexlo_test::pattern(300000);
    vexlo_test::MediaStub stub([&](const std::string&) {
        const std::string part = audio.substr(0, 1024);
        return "HTTP/1.1 206 Partial Content\r\ncontent-type: audio/wav\r\ncontent-length: 1024\r\n"
               "content-range: bytes 0-1023/300000\r\naccept-ranges: bytes\r\nset-cookie: "
               "no=1\r\n\r\n" +
               part;
    });
    auto a =
        run("quarn-track", get("quarn-track://T1", {{"Range", "bytes=0-1023"}, {"Cookie", "c=1"}}),
            core(stub.url()), "/v1/media/track/t1");
    EXPECT_EQ(a.response.status, 206u);
    EXPECT_EQ(a.header("content-range"), "bytes 0-1023/300000");
    EXPECT_EQ(a.header("accept-ranges"), "bytes");
    EXPECT_EQ(a.header("set-cookie"), "<absent>");
    for (const auto& h : kCors)
        EXPECT_NE(a.header(h), "<absent>") << h;
    EXPECT_EQ(a.header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.body, audio.substr(0, 1024));
    ASSERT_EQ(stub.requests().size(), 1u);
    const std::string req = stub.requests()[0];
    EXPECT_TRUE(req.starts_with("GET /v1/media/track/t1 HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("Authorization: Bearer secret-token\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("Range: bytes=0-1023\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Cookie"), std::string::npos) << req;
}

// A stand-in for the Core's range answers: at most `slice` bytes of the interval asked for.
std::string sliced_answer(const std::string& audio, std::size_t slice, const std::string& request) {
    const auto at = quarn_json::ascii::lowercase(request).find("range: bytes=");
    if (at == std::string::npos) return "HTTP/1.1 500 Internal Server Error\r\n\r\n";
    const auto line = request.substr(at + 13, request.find("\r\n", at) - at - 13);
    const auto dash = line.find('-');
    std::size_t first = 0, last = audio.size() - 1;
    if (dash == 0) {
        first = audio.size() - std::stoul(line.substr(1));
    } else {
        first = std::stoul(line.substr(0, dash));
        if (dash + 1 < line.size()) last = std::min(last, std::stoul(line.substr(dash + 1)));
    }
    last = std::min(last, first + slice - 1);
    const std::string body = audio.substr(first, last - first + 1);
    return "HTTP/1.1 206 Partial Content\r\ncontent-type: audio/wav\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\ncontent-range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(audio.size()) + "\r\n\r\n" + body;
}

// The page is answered the whole interval it asked for, however the Core slices it: the web
// view's media source takes a 206 answer's length for the rest of the file.
TEST(MediaForward, ARangeWiderThanTheCoresSliceIsAnsweredWhole) {
    const std::string audio = vexlo_test::pattern(350000);
    struct Case {
        const char* range;
        std::size_t first, last;
        std::vector<std::string> asked; // the ranges the Core was asked for, in order
    };
    const Case cases[] = {
        {"bytes=0-",
         0,
         349999,
         {"bytes=0-", "bytes=100000-349999", "bytes=200000-349999", "bytes=300000-349999"}},
        {"bytes=123456-",
         123456,
         349999,
         {"bytes=123456-", "bytes=223456-349999", "bytes=323456-349999"}},
        {"bytes=10-150000", 10, 150000, {"bytes=10-150000", "bytes=100010-150000"}},
        {"bytes=100-900000",
         100,
         349999,
         {"bytes=100-900000", "bytes=100100-349999", "bytes=200100-349999", "bytes=300100-349999"}},
        {"bytes=-300000",
         50000,
         349999,
         {"bytes=-300000", "bytes=150000-349999", "bytes=250000-349999"}},
        {"bytes=0-99", 0, 99, {"bytes=0-99"}},
        {"bytes=349990-", 349990, 349999, {"bytes=349990-"}},
        // The unit in any case, as the Core reads it.
        {"BYTES=0-199999", 0, 199999, {"BYTES=0-199999", "bytes=100000-199999"}},
    };
    for (const auto& c : cases) {
        vexlo_test::MediaStub stub(
            [&](const std::string& req) { return sliced_answer(audio, 100000, req); });
        auto a = run("quarn-track", get("quarn-track://t1", {{"Range", c.range}}), core(stub.url()),
                     "/v1/media/track/t1");
        EXPECT_EQ(a.response.status, 206u) << c.range;
        EXPECT_EQ(a.header("content-range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/350000")
            << c.range;
        EXPECT_EQ(a.header("content-length"), std::to_string(c.last - c.first + 1)) << c.range;
        EXPECT_EQ(a.response.body_length, static_cast<long long>(c.last - c.first + 1)) << c.range;
        EXPECT_TRUE(a.body == audio.substr(c.first, c.last - c.first + 1))
            << c.range << ": " << a.body.size() << " bytes";
        std::vector<std::string> asked;
        for (const auto& req : stub.requests()) {
            const auto at = req.find("Range: ");
            asked.push_back(req.substr(at + 7, req.find("\r\n", at) - at - 7));
        }
        EXPECT_EQ(asked, c.asked) << c.range;
        EXPECT_TRUE(a.warnings.empty()) << c.range;
    }
}

TEST(MediaForward, ASliceThatDoesNotFollowOnCutsTheBodyShort) {
    const std::string audio = vexlo_test::pattern(250000);
    std::atomic<int> calls = 0;
    vexlo_test::MediaStub stub([&](const std::string& req) {
        if (calls++ == 0) return sliced_answer(audio, 100000, req);
        // The file changed under the page: the next slice starts elsewhere.
        return sliced_answer(audio, 100000, "Range: bytes=5-\r\n");
    });
    auto a = run("quarn-track", get("quarn-track://t1", {{"Range", "bytes=0-"}}), core(stub.url()),
                 "/v1/media/track/t1");
    EXPECT_EQ(a.response.status, 206u);
    EXPECT_EQ(a.header("content-range"), "bytes 0-249999/250000");
    EXPECT_TRUE(a.body == audio.substr(0, 100000)) << a.body.size() << " bytes";
    ASSERT_EQ(a.warnings.size(), 1u);
    EXPECT_EQ(a.warnings[0].message, "core media body failed");
    EXPECT_EQ(stub.requests().size(), 2u);
}

TEST(MediaForward, WholeBodyLargerThanOneSliceArrivesIntact) {
    const std::string audio = vexlo_test::pattern(1 << 20);
    vexlo_test::MediaStub stub([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\ncontent-type: audio/wav\r\ncontent-length: " +
               std::to_string(audio.size()) + "\r\n\r\n" + audio;
    });
    auto a = run("quarn-track", get("quarn-track://t1"), core(stub.url()), "/v1/media/track/t1");
    EXPECT_EQ(a.response.status, 200u);
    EXPECT_EQ(a.response.body_length, static_cast<long long>(audio.size()));
    EXPECT_TRUE(a.response.body.empty()) << "the body is streamed, not held";
    EXPECT_EQ(a.body.size(), audio.size());
    EXPECT_TRUE(a.body == audio);
    EXPECT_TRUE(a.warnings.empty());
}

TEST(MediaForward, RefusalsAndMissingCoreAnswerAnEmpty404) {
    vexlo_test::MediaStub stub([](const std::string&) {
        return std::string("HTTP/1.1 401 Unauthorized\r\ncontent-length: 5\r\n\r\nnope!");
    });
    auto refused =
        run("quarn-track", get("quarn-track://t1"), core(stub.url()), "/v1/media/track/t1");
    EXPECT_EQ(refused.response.status, 404u);
    EXPECT_EQ(refused.header("content-length"), "0");
    EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
    ASSERT_EQ(refused.warnings.size(), 1u);
    EXPECT_EQ(refused.warnings[0].message, "core refused a media request");
    EXPECT_EQ(refused.warnings[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                              {"scheme", "quarn-track"}, {"status", "401"}}));

    auto no_core = run("quarn-track", get("quarn-track://t1"), std::nullopt, "/v1/media/track/t1");
    EXPECT_EQ(no_core.response.status, 404u);
    auto no_path = run("quarn-stem", get("quarn-stem://t1/a"), core(stub.url()), std::nullopt);
    EXPECT_EQ(no_path.response.status, 404u);
    EXPECT_EQ(stub.requests().size(), 1u) << "only the first request reached the Core";
}

TEST(MediaForward, CoreNotFoundPassesThroughWithItsBody) {
    vexlo_test::MediaStub stub([](const std::string&) {
        return std::string("HTTP/1.1 416 Range Not Satisfiable\r\ncontent-range: bytes */10\r\n"
                           "content-length: 3\r\n\r\nbad");
    });
    auto a = run("quarn-probe", get("quarn-probe://click", {{"range", "bytes=50-"}}),
                 core(stub.url()), "/v1/media/probe/click");
    EXPECT_EQ(a.response.status, 416u);
    EXPECT_EQ(a.header("content-range"), "bytes */10");
    EXPECT_EQ(a.body, "bad");
}

TEST(MediaForward, OptionsAndOtherMethodsNeverAskTheCore) {
    vexlo_test::MediaStub stub(
        [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); });
    auto req = get("quarn-track://t1");
    req.method = "OPTIONS";
    auto options = run("quarn-track", req, core(stub.url()), "/v1/media/track/t1");
    EXPECT_EQ(options.response.status, 204u);
    EXPECT_EQ(options.header("content-length"), "0");
    EXPECT_EQ(options.header("access-control-allow-methods"), "GET, HEAD");
    req.method = "POST";
    EXPECT_EQ(run("quarn-track", req, core(stub.url()), "/v1/media/track/t1").response.status,
              405u);
    EXPECT_TRUE(stub.requests().empty());
}

TEST(MediaForward, UnreachableCoreIsLoggedAndAnswered404) {
    // Nothing listens there.
    const std::string url = "http://127.0.0.1:" + std::to_string(quarn_test::refused_port());
    auto a = run("quarn-track", get("quarn-track://t1"), core(url), "/v1/media/track/t1");
    EXPECT_EQ(a.response.status, 404u);
    ASSERT_EQ(a.warnings.size(), 1u);
    EXPECT_EQ(a.warnings[0].message, "core media request failed");
}

TEST(MediaForward, HeadIsForwardedAsHeadWithoutABody) {
    vexlo_test::MediaStub stub([](const std::string&) {
        return std::string(
            "HTTP/1.1 200 OK\r\ncontent-type: audio/wav\r\ncontent-length: 1000\r\n\r\n");
    });
    auto req = get("quarn-track://t1");
    req.method = "HEAD";
    auto a = run("quarn-track", req, core(stub.url()), "/v1/media/track/t1");
    EXPECT_EQ(a.response.status, 200u);
    EXPECT_EQ(a.header("content-length"), "1000");
    EXPECT_EQ(a.response.body_fd, -1);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_TRUE(stub.requests()[0].starts_with("HEAD /v1/media/track/t1 ")) << stub.requests()[0];
}

} // namespace media_forward_test
