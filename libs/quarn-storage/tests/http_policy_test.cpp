// Policy logic over an in-memory transport: default headers, the size cap (declared and
// counted), time limits and the idle limit; plus the plain records and the header list.
#include "quarn_storage/headers.hpp"
#include "quarn_storage/http.hpp"

#include "test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace http_policy_test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quarn_storage::headers::Headers;
using quarn_storage::http::ChunkResult;
using quarn_storage::http::HeaderList;
using quarn_storage::http::HttpBody;
using quarn_storage::http::HttpError;
using quarn_storage::http::HttpPolicy;
using quarn_storage::http::HttpRequest;
using quarn_storage::http::HttpResponse;
using quarn_storage::http::HttpTimeout;
using quarn_storage::http::HttpTransport;
using quarn_storage::http::StreamResponse;
using quarn_storage::http::StreamResult;
using quarn_storage::testing::run_awaitable;

HttpPolicy make_policy(std::string name, HttpTimeout timeout = HttpTimeout::no_limit(),
                       std::chrono::milliseconds idle = std::chrono::seconds(5),
                       bool follow = false, HeaderList defaults = {}) {
    HttpPolicy p;
    p.name = std::move(name);
    p.timeout = timeout;
    p.idle_timeout = idle;
    p.follow_redirects = follow;
    p.default_headers = std::move(defaults);
    return p;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A body made of fixed pieces, each after an optional delay; `stall_at` makes it wait forever
// before that piece. Counts how often it was asked.
struct ScriptedBody final : HttpBody {
    std::vector<std::string> pieces;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> stall_at;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::size_t next = 0;

    asio::awaitable<ChunkResult> chunk() override {
        ++*calls;
        if (stall_at && next == *stall_at) co_await sleep_for(24h);
        if (delay.count() > 0) co_await sleep_for(delay);
        if (next == pieces.size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(pieces[next++]);
    }
};

// Answers every request with a response made by `make`, after `head_delay`; records requests.
struct FakeTransport final : HttpTransport {
    std::function<StreamResponse()> make;
    std::chrono::milliseconds head_delay{0};
    std::vector<std::pair<bool, HttpRequest>> seen;
    std::vector<std::optional<std::uint64_t>> caps;

    asio::awaitable<StreamResult> execute(bool follow, HttpRequest request,
                                          std::optional<std::uint64_t> max_received) override {
        seen.emplace_back(follow, std::move(request));
        caps.push_back(max_received);
        if (head_delay.count() > 0) co_await sleep_for(head_delay);
        co_return make();
    }
};

StreamResponse response_with(std::vector<std::string> pieces, HeaderList headers = {},
                             std::shared_ptr<int>* calls = nullptr) {
    auto body = std::make_unique<ScriptedBody>();
    body->pieces = std::move(pieces);
    if (calls) *calls = body->calls;
    StreamResponse r;
    r.status = 200;
    r.reason = "OK";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(HttpPolicy, DefaultHeadersNeverOverrideTheRequestsOwn) {
    const HttpPolicy policy =
        make_policy("diag-upload", HttpTimeout::no_limit(), 5s, false,
                    {{"Content-Type", "application/gzip"}, {"Content-Encoding", "gzip"}});
    struct Case {
        HeaderList given;
        HeaderList expected;
    };
    const Case cases[] = {
        {{}, {{"Content-Type", "application/gzip"}, {"Content-Encoding", "gzip"}}},
        {{{"content-TYPE", "text/plain"}},
         {{"content-TYPE", "text/plain"}, {"Content-Encoding", "gzip"}}},
        {{{"X-A", "1"}, {"x-a", "2"}},
         {{"X-A", "1"},
          {"x-a", "2"},
          {"Content-Type", "application/gzip"},
          {"Content-Encoding", "gzip"}}},
        {{{"CONTENT-ENCODING", "br"}, {"Content-Type", "a/b"}},
         {{"CONTENT-ENCODING", "br"}, {"Content-Type", "a/b"}}},
    };
    for (const auto& c : cases) {
        HttpRequest r = HttpRequest::get("https://x.test/");
        r.headers = c.given;
        EXPECT_EQ(with_policy_headers(policy, std::move(r)).headers, c.expected);
    }
}

TEST(HttpPolicy, StreamPassesTheRedirectRuleAndMergedHeaders) {
    FakeTransport t;
    t.make = [] { return response_with({}); };
    const HttpPolicy follow =
        make_policy("plugin-asset", HttpTimeout::no_limit(), 5s, true, {{"Accept", "x/y"}});
    auto r = run_awaitable(quarn_storage::http::stream(
        t, follow, HttpRequest::get("https://x.test/a").with_header("X-Id", "7")));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(t.seen.size(), 1u);
    EXPECT_TRUE(t.seen[0].first);
    EXPECT_EQ(t.seen[0].second.headers, (HeaderList{{"X-Id", "7"}, {"Accept", "x/y"}}));
    const HttpPolicy refuse = make_policy("catalog");
    (void)run_awaitable(
        quarn_storage::http::stream(t, refuse, HttpRequest::get("https://x.test/b")));
    EXPECT_FALSE(t.seen[1].first);
}

TEST(HttpPolicy, SizeCapByDeclaredLengthAndByCount) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cap;
        std::optional<std::string> content_length;
        std::vector<std::string> pieces;
        bool too_large;
        bool body_read; // whether the body was asked for at all
    };
    const Case cases[] = {
        {"exactly the cap, declared", 10, "10", {"01234", "56789"}, false, true},
        {"one over the cap, declared", 10, "11", {"01234", "567890"}, true, false},
        {"exactly the cap, undeclared", 10, std::nullopt, {"01234", "56789"}, false, true},
        {"one over the cap, undeclared", 10, std::nullopt, {"01234", "567890"}, true, true},
        {"over the cap in one piece", 10, std::nullopt, {"0123456789A"}, true, true},
        {"unparsable length skips the early check", 10, "abc", {"0123"}, false, true},
        {"unparsable length, count still applies", 10, "abc", {"0123456789AB"}, true, true},
        {"length with blanks", 10, " 11 ", {"x"}, true, false},
        {"length in exponent form", 10, "1e3", {"x"}, true, false},
        {"length with a plus sign", 10, "+11", {"x"}, true, false},
        {"fractional length just over", 10, "10.5", {"x"}, true, false},
        {"infinite length is not a number", 10, "inf", {"x"}, false, true},
        {"declared too large but no cap", std::nullopt, "99999", {"abc"}, false, true},
        {"cap zero, empty body", 0, "0", {}, false, true},
        {"cap zero, one byte", 0, std::nullopt, {"a"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderList headers;
        if (c.content_length) headers.emplace_back("content-length", *c.content_length);
        std::shared_ptr<int> calls;
        auto r = run_awaitable(
            quarn_storage::http::read_all(response_with(c.pieces, headers, &calls), c.cap));
        if (c.too_large) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "response too large");
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            std::string all;
            for (const auto& p : c.pieces)
                all += p;
            EXPECT_EQ(r->body, all);
        }
        EXPECT_EQ(*calls > 0, c.body_read);
    }
}

TEST(HttpPolicy, ReadAllKeepsTheHeadAndPassesBodyErrorsOn) {
    struct FailingBody final : HttpBody {
        asio::awaitable<ChunkResult> chunk() override {
            co_return std::unexpected(HttpError::network("connection reset"));
        }
    };
    StreamResponse s;
    s.status = 201;
    s.reason = "Created";
    s.headers = {{"x-a", "1"}};
    s.redirected = true;
    s.body = std::make_unique<FailingBody>();
    auto failed = run_awaitable(quarn_storage::http::read_all(std::move(s), std::nullopt));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), HttpError::network("connection reset"));

    auto ok = run_awaitable(
        quarn_storage::http::read_all(response_with({"a", "b"}, {{"x", "y"}}), std::nullopt));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->reason, "OK");
    EXPECT_EQ(ok->headers, (HeaderList{{"x", "y"}}));
    EXPECT_EQ(ok->body, "ab");
}

TEST(HttpPolicy, TimeLimitsOverASlowTransport) {
    // The head comes after 40 ms; the body in 4 pieces 20 ms apart (about 100 ms).
    struct Case {
        const char* name;
        HttpTimeout timeout;
        std::chrono::milliseconds idle;
        bool send_times_out;
        bool stream_times_out;
    };
    const Case cases[] = {
        {"no limit", HttpTimeout::no_limit(), 2s, false, false},
        {"head limit met, slow body allowed", HttpTimeout::head(1s), 2s, false, false},
        {"head limit missed", HttpTimeout::head(10ms), 2s, true, true},
        {"total covers head and body", HttpTimeout::total(2s), 2s, false, false},
        {"total missed by the body only", HttpTimeout::total(80ms), 2s, true, false},
        {"idle limit missed by the head", HttpTimeout::no_limit(), 10ms, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport t;
        t.head_delay = 40ms;
        t.make = [] {
            auto r = response_with({"a", "b", "c", "d"});
            static_cast<ScriptedBody&>(*r.body).delay = 20ms;
            return r;
        };
        const HttpPolicy p = make_policy("t", c.timeout, c.idle);
        auto sent = run_awaitable(quarn_storage::http::send(t, p, HttpRequest::get("u")));
        if (c.send_times_out) {
            ASSERT_FALSE(sent.has_value());
            EXPECT_EQ(sent.error().display(), "timed out");
        } else {
            ASSERT_TRUE(sent.has_value()) << sent.error().display();
            EXPECT_EQ(sent->body, "abcd");
        }
        auto streamed = run_awaitable(quarn_storage::http::stream(t, p, HttpRequest::get("u")));
        EXPECT_EQ(!streamed.has_value(), c.stream_times_out);
        if (!streamed) {
            EXPECT_TRUE(streamed.error().is_timeout());
        }
    }
}

TEST(HttpPolicy, StalledBodyEndsWithTheIdleLimit) {
    FakeTransport t;
    t.make = [] {
        auto r = response_with({"first", "never"});
        static_cast<ScriptedBody&>(*r.body).stall_at = 1;
        return r;
    };
    const HttpPolicy p = make_policy("plugin-asset", HttpTimeout::no_limit(), 60ms);
    auto head = run_awaitable(quarn_storage::http::stream(t, p, HttpRequest::get("u")));
    ASSERT_TRUE(head.has_value());
    auto& body = *head->body;
    auto first = run_awaitable(body.chunk());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(**first, "first");
    auto stalled = run_awaitable(body.chunk());
    ASSERT_FALSE(stalled.has_value());
    EXPECT_TRUE(stalled.error().is_timeout());
    // The abandoned body stays failed.
    auto again = run_awaitable(body.chunk());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_timeout());

    auto whole = run_awaitable(quarn_storage::http::send(t, p, HttpRequest::get("u")));
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().display(), "timed out");
}

TEST(HttpPolicy, DeadlineBoundsTheWholeExchangeAlsoWhenStreamed) {
    // A body of many chunks 20 ms apart: never idle for the 2 s idle limit.
    FakeTransport t;
    t.make = [] {
        auto r = response_with(std::vector<std::string>(100, "x"));
        static_cast<ScriptedBody&>(*r.body).delay = 20ms;
        return r;
    };
    HttpPolicy p = make_policy("plugin-asset", HttpTimeout::no_limit(), 2s);
    p.deadline = 150ms;
    auto head = run_awaitable(quarn_storage::http::stream(t, p, HttpRequest::get("u")));
    ASSERT_TRUE(head.has_value());
    std::size_t chunks = 0;
    for (;;) {
        auto next = run_awaitable(head->body->chunk());
        if (!next) {
            EXPECT_TRUE(next.error().is_timeout()) << next.error().display();
            break;
        }
        ASSERT_TRUE(*next) << "the body ended before the deadline";
        ++chunks;
    }
    EXPECT_GT(chunks, 0u);
    EXPECT_LT(chunks, 100u);
    auto again = run_awaitable(head->body->chunk());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is_timeout());

    auto whole = run_awaitable(quarn_storage::http::send(t, p, HttpRequest::get("u")));
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().display(), "timed out");

    // A head later than the deadline, within the idle limit.
    t.head_delay = 300ms;
    auto late = run_awaitable(quarn_storage::http::stream(t, p, HttpRequest::get("u")));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is_timeout());

    // Time enough: the whole body.
    t.head_delay = 0ms;
    t.make = [] {
        auto r = response_with(std::vector<std::string>(5, "x"));
        static_cast<ScriptedBody&>(*r.body).delay = 20ms;
        return r;
    };
    p.deadline = 10s;
    auto enough = run_awaitable(quarn_storage::http::send(t, p, HttpRequest::get("u")));
    ASSERT_TRUE(enough.has_value()) << enough.error().display();
    EXPECT_EQ(enough->body, "xxxxx");
    EXPECT_EQ(HttpPolicy{}.deadline, quarn_storage::http::kDefaultDeadline);
}

TEST(HttpPolicy, TheTransportCountsEveryByteAgainstTheCapWithRoomForHeads) {
    FakeTransport t;
    t.make = [] { return response_with({}); };
    const std::optional<std::uint64_t> caps[] = {std::nullopt, 0, 1000,
                                                 std::numeric_limits<std::uint64_t>::max()};
    for (const auto& cap : caps) {
        HttpPolicy p = make_policy("t");
        p.max_bytes = cap;
        (void)run_awaitable(quarn_storage::http::stream(t, p, HttpRequest::get("u")));
    }
    using quarn_storage::http::kReceiveAllowance;
    EXPECT_EQ(t.caps, (std::vector<std::optional<std::uint64_t>>{
                          std::nullopt, kReceiveAllowance, 1000 + kReceiveAllowance,
                          std::numeric_limits<std::uint64_t>::max()}));
}

TEST(HttpPolicy, APacedDeadlineGrowsWithTheBytesUpToItsCap) {
    const quarn_storage::http::ExchangePace pace{.floor = 2s, .bytes_per_second = 1000, .cap = 10s};
    EXPECT_EQ(pace.deadline_for(0), 2s);
    EXPECT_EQ(pace.deadline_for(1), 2001ms);
    EXPECT_EQ(pace.deadline_for(1500), 3500ms);
    EXPECT_EQ(pace.deadline_for(8000), 10s);
    EXPECT_EQ(pace.deadline_for(8001), 10s);
    EXPECT_EQ(pace.deadline_for(std::numeric_limits<std::uint64_t>::max()), 10s);
    // A cap below the floor leaves the floor.
    const quarn_storage::http::ExchangePace tight{.floor = 2s, .bytes_per_second = 1000, .cap = 1s};
    EXPECT_EQ(tight.deadline_for(5000), 2s);
}

TEST(HttpRecords, ErrorTexts) {
    EXPECT_EQ(HttpError::redirect().display(), "redirect refused");
    EXPECT_EQ(HttpError::too_large().display(), "response too large");
    EXPECT_EQ(HttpError::timeout().display(), "timed out");
    EXPECT_EQ(HttpError::network("connection refused").display(), "connection refused");
    EXPECT_NE(HttpError::network("a"), HttpError::network("b"));
}

TEST(HttpRecords, ReasonPhrases) {
    using quarn_storage::http::types::reason_phrase;
    const std::pair<std::uint16_t, std::string_view> cases[] = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {404, "Not Found"},
        {429, "Too Many Requests"},
        {503, "Service Unavailable"},
        {299, ""},
        {599, ""},
        {0, ""},
    };
    for (const auto& [status, phrase] : cases)
        EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpRecords, ResponseHelpers) {
    HttpResponse r;
    r.headers = {{"content-type", "text/plain"}, {"x-dup", "1"}, {"x-dup", "2"}};
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.header("X-DUP"), "1");
    EXPECT_EQ(r.header("missing"), std::nullopt);

    const std::pair<std::uint16_t, bool> oks[] = {{199, false}, {200, true},  {250, true},
                                                  {299, true},  {300, false}, {404, false}};
    for (const auto& [status, ok] : oks) {
        r.status = status;
        EXPECT_EQ(r.ok(), ok) << status;
    }

    const std::pair<std::string, std::string> texts[] = {
        {"plain", "plain"},
        {"\xEF\xBB\xBFwith bom", "with bom"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFtwo", "\xEF\xBB\xBFtwo"}, // only one mark is removed
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD"}, // truncated sequence: one U+FFFD
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // encoded surrogate
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [bytes, text] : texts) {
        r.body = bytes;
        EXPECT_EQ(r.text(), text);
    }
}

TEST(HttpRecords, WithHeaderAppends) {
    HttpRequest r = HttpRequest::get("https://x.test/");
    r.with_header("A", "1").with_header("a", "2");
    auto moved = HttpRequest::get("u").with_header("B", "3");
    EXPECT_EQ(r.headers, (HeaderList{{"A", "1"}, {"a", "2"}}));
    EXPECT_EQ(moved.headers, (HeaderList{{"B", "3"}}));
}

TEST(HeaderList, SetReplacesAndAppendJoins) {
    Headers h;
    h.set("X-A", "1").set("x-a", "2");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.entries()[0], (Headers::Entry{"x-a", "2"}));
    h.append("X-A", "3");
    EXPECT_EQ(h.get("x-A"), "2, 3");
    h.append("Accept", "a/b").set("ACCEPT", "c/d").append("x-b", "");
    EXPECT_EQ(h.entries(),
              (std::vector<Headers::Entry>{{"x-a", "2, 3"}, {"accept", "c/d"}, {"x-b", ""}}));
    EXPECT_EQ(h.get("missing"), std::nullopt);
}

} // namespace

} // namespace http_policy_test
