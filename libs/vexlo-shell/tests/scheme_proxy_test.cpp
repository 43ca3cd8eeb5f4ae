#include "vexlo_shell/scheme_proxy.hpp"

#include "quarn_test/loopback.hpp"
#include "quarn_test/malformed_requests.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace scheme_proxy_test {

namespace sp = vexlo_shell::scheme_proxy;
using vexlo_shell::Responder;
using vexlo_shell::SchemeRequest;
using vexlo_shell::SchemeResponse;

namespace {

// A client connection to the proxy, bounded so that a fault shows as a failure, not a hang.
int connect_to(std::uint16_t port) {
    const int fd = quarn_test::connect_loopback(port);
    EXPECT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
}

std::string basic(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Proxy-Authorization: Basic " + out + "\r\n";
}

// Records what reached the handlers and answers with what the test sets.
struct Handlers {
    std::mutex mutex;
    std::vector<std::pair<std::string, SchemeRequest>> seen;
    std::function<void(SchemeRequest, Responder)> answer = [](SchemeRequest, Responder respond) {
        respond(SchemeResponse{200, "text/plain", {}, "hello"});
    };
    sp::Dispatch dispatch() {
        return [this](const std::string& scheme, SchemeRequest req, Responder respond) {
            {
                std::lock_guard lock(mutex);
                seen.emplace_back(scheme, req);
            }
            answer(std::move(req), std::move(respond));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

std::unique_ptr<sp::SchemeProxy> start(Handlers& h, sp::Limits limits = {}) {
    auto proxy = sp::SchemeProxy::start({"quarn-track", "quarn-stem"}, h.dispatch(), limits);
    EXPECT_TRUE(proxy) << proxy.error().message();
    return std::move(*proxy);
}

std::string get(const std::string& target, const std::string& auth, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: quarn-track.localhost\r\n" + auth + extra + "\r\n";
}

} // namespace

TEST(SchemeProxy, LoopbackHostIsTheSchemeUnderLocalhost) {
    EXPECT_EQ(sp::loopback_host("quarn-track"), "quarn-track.localhost");
    EXPECT_EQ(sp::loopback_host("Quarn-Stem"), "quarn-stem.localhost");
}

TEST(SchemeProxy, WithoutTheCredentialEveryRequestIsChallengedAndNothingIsDispatched) {
    Handlers h;
    auto proxy = start(h);
    EXPECT_EQ(proxy->user(), "wevo");
    EXPECT_EQ(proxy->password().size(), 64u);
    const std::string target = "http://quarn-track.localhost/ID";
    for (const std::string& auth :
         {std::string(), basic("wevo", "not-it"), basic("other", proxy->password()),
          "Proxy-Authorization: Bearer " + proxy->password() + "\r\n"}) {
        const std::string out = exchange(proxy->port(), get(target, auth));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << out;
        EXPECT_NE(out.find("Proxy-Authenticate: Basic realm=\"wevo\"\r\n"), std::string::npos);
        EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
    }
    EXPECT_EQ(h.count(), 0u);
}

// The proxy's own answers and a handler's bodiless ones, byte for byte: the status with its
// phrase, the challenge, the length, the close.
TEST(SchemeProxy, AnswersWithoutABodyAreWrittenWhole) {
    Handlers h;
    h.answer = [](SchemeRequest req, Responder respond) {
        respond(SchemeResponse{static_cast<unsigned>(std::stoul(req.path.substr(1))), "", {}, ""});
    };
    auto proxy = start(h);
    const std::string auth = basic(proxy->user(), proxy->password());
    const std::pair<std::string, std::string_view> cases[] = {
        {get("http://quarn-track.localhost/200", ""),
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"wevo\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {get("http://localhost/200", auth),
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {get("http://quarn-track.localhost/416", auth),
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {get("http://quarn-track.localhost/500", auth),
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {get("http://quarn-track.localhost/503", auth),
         "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        // A status without a phrase keeps the space a status line has before it.
        {get("http://quarn-track.localhost/599", auth),
         "HTTP/1.1 599 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ(exchange(proxy->port(), request), expected) << request;
    EXPECT_EQ(h.count(), 4u);
}

TEST(SchemeProxy, OnlyAbsoluteHttpAddressesOfTheSchemesHostsAreDispatched) {
    Handlers h;
    auto proxy = start(h);
    const std::string auth = basic(proxy->user(), proxy->password());
    // A request sent straight to the port (as a browser page would), another host, another
    // scheme, the bare localhost: none reaches a handler.
    for (const std::string target :
         {"/v1/media/track/ID", "http://quarn-probe.localhost/wet", "http://localhost/ID",
          "http://127.0.0.1/ID", "https://quarn-track.localhost/ID",
          "http://quarn-track.localhost.example/ID"}) {
        const std::string out = exchange(proxy->port(), get(target, auth));
        EXPECT_TRUE(out.starts_with("HTTP/1.1 404 Not Found\r\n")) << target << "\n" << out;
    }
    EXPECT_EQ(h.count(), 0u);
}

// A head whose framing the program's one HTTP/1.1 reader refuses is refused here too, with the
// credential and the scheme's host right, and reaches no handler; the same request without the
// fault does.
TEST(SchemeProxy, HeadsTheOneReaderRefusesAreRefusedAndNotDispatched) {
    Handlers h;
    auto proxy = start(h);
    // "Proxy-Authorization: <value>\r\n" as a name and a value.
    const std::string auth = basic(proxy->user(), proxy->password());
    const auto colon = auth.find(": ");
    const quarn_test::malformed::Request good{
        "POST",
        "http://quarn-track.localhost/ID",
        {{"Host", "quarn-track.localhost"},
         {auth.substr(0, colon), auth.substr(colon + 2, auth.size() - colon - 4)}},
        "x"};
    EXPECT_TRUE(exchange(proxy->port(), quarn_test::malformed::framed(good))
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_EQ(h.count(), 1u);
    for (const auto& fault : quarn_test::malformed::framing_cases(good)) {
        const std::string out = exchange(proxy->port(), fault.bytes);
        EXPECT_TRUE(out.starts_with("HTTP/1.1 " + std::to_string(fault.status) + " "))
            << fault.what << "\n"
            << out;
    }
    EXPECT_EQ(h.count(), 1u);
}

TEST(SchemeProxy, ARangeRequestReachesTheSchemesHandlerAndItsAnswerTheWebView) {
    Handlers h;
    h.answer = [](SchemeRequest, Responder respond) {
        SchemeResponse r{206, "audio/wav", {}, "0123"};
        r.headers = {{"content-type", "audio/wav"},
                     {"content-range", "bytes 10-13/100"},
                     {"accept-ranges", "bytes"},
                     {"x-split", "a\r\nSet-Cookie: b"}};
        respond(std::move(r));
    };
    auto proxy = start(h);
    const std::string out =
        exchange(proxy->port(), get("http://Quarn-Stem.localhost/T1/set/vocals?load=3",
                                    basic(proxy->user(), proxy->password()),
                                    "Range: bytes=10-13\r\nProxy-Connection: keep-alive\r\n"));
    EXPECT_EQ(out, "HTTP/1.1 206 Partial Content\r\n"
                   "content-type: audio/wav\r\n"
                   "content-range: bytes 10-13/100\r\n"
                   "accept-ranges: bytes\r\n"
                   "Content-Length: 4\r\n"
                   "Connection: close\r\n\r\n"
                   "0123");
    ASSERT_EQ(h.count(), 1u);
    const auto& [scheme, req] = h.seen.front();
    EXPECT_EQ(scheme, "quarn-stem");
    EXPECT_EQ(req.uri, "http://Quarn-Stem.localhost/T1/set/vocals?load=3");
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/T1/set/vocals");
    std::vector<std::pair<std::string, std::string>> want{{"Host", "quarn-track.localhost"},
                                                          {"Range", "bytes=10-13"}};
    EXPECT_EQ(req.headers, want) << "the proxy's own headers stay with the proxy";
}

TEST(SchemeProxy, AStreamedBodyIsPassedOnWhileTheHandlerWritesIt) {
    Handlers h;
    std::string body(300 * 1024, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    std::thread writer;
    h.answer = [&](SchemeRequest, Responder respond) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        SchemeResponse r{200, "audio/wav", {}, ""};
        r.body_fd = pair[0];
        r.body_length = static_cast<long long>(body.size());
        respond(std::move(r));
        // The rest is written after the answer went out, as the media forwarder does.
        writer = std::thread([fd = pair[1], &body] {
            ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
    };
    auto proxy = start(h);
    const std::string out = exchange(proxy->port(), get("http://quarn-track.localhost/ID",
                                                        basic(proxy->user(), proxy->password())));
    writer.join();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(out.starts_with(head)) << out.substr(0, 200);
    EXPECT_TRUE(out.substr(head.size()) == body) << out.size() - head.size();
}

TEST(SchemeProxy, AHeadAnswerKeepsTheHandlersLengthAndSendsNoBody) {
    Handlers h;
    h.answer = [](SchemeRequest req, Responder respond) {
        EXPECT_EQ(req.method, "HEAD");
        SchemeResponse r{200, "", {{"content-length", "1000"}}, ""};
        respond(std::move(r));
    };
    auto proxy = start(h);
    const std::string out =
        exchange(proxy->port(), "HEAD http://quarn-track.localhost/ID HTTP/1.1\r\nHost: x\r\n" +
                                    basic(proxy->user(), proxy->password()) + "\r\n");
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\ncontent-length: 1000\r\nConnection: close\r\n\r\n");
}

TEST(SchemeProxy, AHandlerThatNeverAnswersEndsInAGatewayTimeOut) {
    Handlers h;
    Responder kept;
    h.answer = [&](SchemeRequest, Responder respond) { kept = std::move(respond); };
    sp::Limits limits;
    limits.answer_seconds = 1;
    auto proxy = start(h, limits);
    const std::string out = exchange(proxy->port(), get("http://quarn-track.localhost/ID",
                                                        basic(proxy->user(), proxy->password())));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << out;
    // A late answer is dropped with its descriptor.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    SchemeResponse late{200, "", {}, ""};
    late.body_fd = pair[0];
    kept(std::move(late));
    char c;
    EXPECT_EQ(::recv(pair[1], &c, 1, 0), 0) << "the late answer's stream was closed";
    ::close(pair[1]);
}

TEST(SchemeProxy, AtTheConnectionCapTheOldestConnectionWithoutARequestIsShed) {
    Handlers h;
    sp::Limits limits;
    limits.connections = 2;
    auto proxy = start(h, limits);
    const int first = connect_to(proxy->port());
    const int second = connect_to(proxy->port());
    // Both are registered once the proxy has accepted them: a request on a third connection is
    // answered only after that.
    const std::string out = exchange(proxy->port(), get("http://quarn-track.localhost/ID",
                                                        basic(proxy->user(), proxy->password())));
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_EQ(read_to_end(first), "") << "the oldest idle connection was ended";
    // The second is still open: it still gets its answer.
    const std::string req =
        get("http://quarn-track.localhost/ID", basic(proxy->user(), proxy->password()));
    ::send(second, req.data(), req.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_to_end(second).starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(first);
    ::close(second);
}

TEST(SchemeProxy, StoppingEndsConnectionsThatWaitForARequestOrAnAnswer) {
    Handlers h;
    std::mutex m;
    std::condition_variable cv;
    bool dispatched = false;
    Responder kept;
    h.answer = [&](SchemeRequest, Responder respond) {
        std::lock_guard lock(m);
        kept = std::move(respond);
        dispatched = true;
        cv.notify_all();
    };
    auto proxy = start(h);
    const int idle = connect_to(proxy->port());
    const int waiting = connect_to(proxy->port());
    const std::string req =
        get("http://quarn-track.localhost/ID", basic(proxy->user(), proxy->password()));
    ::send(waiting, req.data(), req.size(), MSG_NOSIGNAL);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return dispatched; }));
    }
    proxy.reset(); // returns only once both connections have ended
    EXPECT_EQ(read_to_end(idle), "");
    EXPECT_TRUE(read_to_end(waiting).starts_with("HTTP/1.1 504 ")) << "told, not just dropped";
    ::close(idle);
    ::close(waiting);
}

} // namespace scheme_proxy_test
