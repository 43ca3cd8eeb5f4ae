// Resumable verified downloads against a real HTTPS stub server with scripted faults.
#include "quarn_plugins/download.hpp"
#include "quarn_plugins/http.hpp"
#include "quarn_storage/atomic.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>

namespace download_test {

namespace {

using namespace plugin_test;
using namespace std::chrono_literals;
using quarn_plugins::PluginError;
using quarn_plugins::download::DownloadOptions;
using quarn_plugins::download::DownloadProgress;
using quarn_plugins::http::HttpAssetFetcher;
using quarn_sdk::manifest::PluginAsset;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_test::LogCapture;
using quarn_test::read_file;

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() : fetcher_(quarn_storage::testing::net::test_https_client()) {
        body_ = quarn_test::pattern_bytes(20000, 7);
        server_.put("/a.bin", body_);
    }

    PluginAsset asset(std::vector<std::string> paths, double bytes = -1,
                      std::string digest = "") const {
        PluginAsset a;
        a.path = "models/a.bin";
        a.sha256 = digest.empty() ? sha256(body_) : digest;
        a.bytes = bytes < 0 ? static_cast<double>(body_.size()) : bytes;
        for (const auto& p : paths)
            a.sources.push_back({quarn_sdk::manifest::AssetSourceKind::Vendor, server_.url(p), {}});
        return a;
    }

    // Pauses between tries are recorded, not waited for.
    DownloadOptions options() {
        DownloadOptions o;
        o.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            sleeps_.push_back(d);
            co_return;
        };
        o.progress = [this](const DownloadProgress& p) { progress_.push_back(p); };
        return o;
    }

    quarn_plugins::Result<void> download(const PluginAsset& a, DownloadOptions o) {
        return quarn_test::run_awaitable(
            quarn_plugins::download::download_asset(fetcher_, a, dest(), std::move(o)));
    }
    std::filesystem::path dest() const { return dir_ / "staging" / "models" / "a.bin"; }
    // What lies beside the destination apart from it: temporaries a download left behind.
    std::vector<std::string> strays() const {
        auto names = quarn_test::entries(dest().parent_path());
        std::erase(names, dest().filename().string());
        return names;
    }

    TempDir dir_;
    std::string body_;
    AssetServer server_;
    HttpAssetFetcher fetcher_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::vector<DownloadProgress> progress_;
    LogCapture log_;
    quarn_log::ScopedSink scoped_{log_.sink()};
};

TEST_F(DownloadTest, VerifiedFileWithProgressAfterEveryChunk) {
    server_.fault("/a.bin", [this](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.body = body_;
        r.piece = 4096;
        r.gap = 50ms; // separate pieces arrive as separate chunks, even on a loaded machine
        r.framing = StubReply::Framing::Chunked;
        return r;
    });
    auto r = download(asset({"/a.bin"}), options());
    ASSERT_OK(r);
    EXPECT_EQ(read_file(dest()), body_);
    EXPECT_TRUE(strays().empty());
    ASSERT_GE(progress_.size(), 2u);
    for (std::size_t i = 1; i < progress_.size(); ++i)
        EXPECT_GT(progress_[i].received, progress_[i - 1].received);
    EXPECT_EQ(progress_.back().received, body_.size());
    EXPECT_EQ(progress_.back().total, body_.size());
    EXPECT_EQ(progress_.back().path, "models/a.bin");
    EXPECT_TRUE(sleeps_.empty());
}

// Each download writes to a temporary of its own ("<file>.<uuid>.tmp"), so two downloads of one
// destination never share a file; the start removes what a download that died left there under
// that naming, and nothing else.
TEST_F(DownloadTest, EachDownloadHasItsOwnTemporaryAndLeftoversAreSwept) {
    const auto folder = dest().parent_path();
    std::filesystem::create_directories(folder);
    const auto fixed = quarn_storage::atomic::tmp_sibling(dest(), false);
    const auto unique = quarn_storage::atomic::tmp_sibling(dest(), true);
    write_file(fixed, "leftover of an earlier run");
    write_file(unique, "leftover of an earlier run");
    write_file(folder / "a.bin.part", "not of this naming");
    write_file(folder / "b.bin.tmp", "another file's");
    const auto named_folder = quarn_storage::atomic::tmp_sibling(dest(), true);
    std::filesystem::create_directory(named_folder); // a folder is never ours

    // The folder as the first progress call of a download sees it.
    auto watching = [this](std::vector<std::string>& into) {
        auto o = options();
        o.progress = [&into, this](const DownloadProgress&) {
            if (into.empty()) into = strays();
        };
        return o;
    };
    std::vector<std::string> first, second;
    ASSERT_OK(download(asset({"/a.bin"}), watching(first)));
    ASSERT_OK(download(asset({"/a.bin"}), watching(second)));
    EXPECT_EQ(read_file(dest()), body_);

    std::vector<std::string> kept{"a.bin.part", named_folder.filename().string(), "b.bin.tmp"};
    std::ranges::sort(kept);
    EXPECT_EQ(strays(), kept);
    static const std::regex kUnique(
        R"(a\.bin\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)");
    std::vector<std::string> temporaries;
    for (const auto& names : {first, second}) {
        std::vector<std::string> extra;
        std::ranges::set_difference(names, kept, std::back_inserter(extra));
        ASSERT_EQ(extra.size(), 1u) << "one temporary while a download runs";
        EXPECT_TRUE(std::regex_match(extra[0], kUnique)) << extra[0];
        EXPECT_NE(extra[0], unique.filename().string());
        temporaries.push_back(extra[0]);
    }
    EXPECT_NE(temporaries[0], temporaries[1]);
}

TEST_F(DownloadTest, NoSourcesAtAll) {
    auto r = download(asset({}), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "all sources failed for models/a.bin: undefined");
}

TEST_F(DownloadTest, FailedSourceIsLeftForTheNextWithoutRetry) {
    auto r = download(asset({"/missing", "/a.bin"}), options());
    ASSERT_OK(r);
    EXPECT_EQ(server_.requests_for("/missing").size(), 1u);
    auto warned = log_.with_message("asset source failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(warned[0], "kind"), "vendor");
    EXPECT_EQ(quarn_test::field_text(warned[0], "path"), "models/a.bin");
    EXPECT_EQ(quarn_test::field_text(warned[0], "error"),
              "404 Not Found for " + server_.url("/missing"));
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(DownloadTest, CutTransferResumesWithARange) {
    server_.fault("/a.bin",
                  [this](const StubRequest&, std::size_t nth) -> std::optional<StubReply> {
                      if (nth > 0)
                          return std::nullopt; // the server's own range handling answers 206
                      StubReply r;
                      r.body = body_;
                      r.close_after = 1000;
                      return r;
                  });
    auto r = download(asset({"/a.bin"}), options());
    ASSERT_OK(r);
    EXPECT_EQ(read_file(dest()), body_);
    auto requests = server_.requests_for("/a.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("range"));
    EXPECT_EQ(requests[1].header("range"), "bytes=1000-");
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{150ms});
    auto resumed = log_.with_message("asset stream interrupted, resuming");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].at("received").to_number<std::uint64_t>(), 1000u);
    EXPECT_EQ(resumed[0].at("attempt").to_number<std::uint64_t>(), 1u);
}

TEST_F(DownloadTest, RangeAnsweredWithTheWholeBodyStartsOver) {
    server_.fault("/a.bin",
                  [this](const StubRequest&, std::size_t nth) -> std::optional<StubReply> {
                      StubReply r;
                      r.body = body_; // 200 with everything, also for the resumed request
                      if (nth == 0) r.close_after = 5000;
                      return r;
                  });
    auto r = download(asset({"/a.bin"}), options());
    ASSERT_OK(r);
    EXPECT_EQ(read_file(dest()), body_) << "the temporary was rewritten, not appended to";
    EXPECT_TRUE(strays().empty());
    EXPECT_EQ(server_.requests_for("/a.bin")[1].header("range"), "bytes=5000-");
}

TEST_F(DownloadTest, TransientFailuresAreTriedFourTimesWithGrowingPauses) {
    server_.fault("/flaky", [this](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.body = body_;
        r.close_after = 0;
        return r;
    });
    auto r = download(asset({"/flaky", "/a.bin"}), options());
    ASSERT_OK(r);
    EXPECT_EQ(server_.requests_for("/flaky").size(), 4u);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{150ms, 300ms, 450ms}));
    EXPECT_EQ(log_.count("asset stream interrupted, resuming"), 3u);
    EXPECT_EQ(log_.count("asset source failed"), 1u);

    sleeps_.clear();
    auto limited = options();
    limited.attempts = 2;
    auto only_flaky = download(asset({"/flaky"}), std::move(limited));
    ASSERT_FALSE(only_flaky);
    EXPECT_EQ(only_flaky.error().kind(), PluginError::Kind::AllSourcesFailed);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{150ms});
    EXPECT_TRUE(strays().empty());
}

TEST_F(DownloadTest, FinalFailuresMoveOnAtOnce) {
    server_.put("/long", body_ + "x");
    server_.put("/short", body_.substr(0, 100));
    std::string wrong = body_;
    wrong[10] ^= 1;
    server_.put("/wrong", wrong);

    struct Case {
        std::string path;
        std::string cause;
    } cases[] = {
        {"/long", "oversized stream for models/a.bin: exceeds declared 20000 bytes"},
        {"/short", "size mismatch for models/a.bin: expected 20000, got 100"},
        {"/wrong",
         "sha256 mismatch for models/a.bin: expected " + sha256(body_) + ", got " + sha256(wrong)},
    };
    for (const auto& c : cases) {
        auto r = download(asset({c.path}), options());
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().display(), "all sources failed for models/a.bin: " + c.cause);
        EXPECT_EQ(server_.requests_for(c.path).size(), 1u) << "not retried";
        EXPECT_TRUE(strays().empty());
        EXPECT_FALSE(std::filesystem::exists(dest()));
    }
    EXPECT_TRUE(sleeps_.empty());
    // A declared size of 0 enforces no declared size: only the digest counts, below a bound for
    // assets of unknown size.
    auto any_size = download(asset({"/long"}, 0, sha256(body_ + "x")), options());
    ASSERT_OK(any_size);
    EXPECT_EQ(progress_.back().total, 0u);
    auto bounded = options();
    bounded.unknown_size_cap = 20000;
    auto endless = download(asset({"/long"}, 0, sha256(body_ + "x")), std::move(bounded));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().display(),
              "all sources failed for models/a.bin: oversized stream for "
              "models/a.bin: exceeds 20000 bytes for an asset of unknown size");
}

TEST_F(DownloadTest, DeclaredSizesThatAreNotWholeNumbers) {
    auto r = download(asset({"/a.bin"}, 20000.5), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "all sources failed for models/a.bin: size mismatch for "
                                   "models/a.bin: expected 20000.5, got 20000");
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back().total, 0u);
}

TEST_F(DownloadTest, StalledHeadOrBodyIsAnIdleTimeout) {
    server_.fault("/stall-body",
                  [this](const StubRequest&, std::size_t) -> std::optional<StubReply> {
                      StubReply r;
                      r.body = body_;
                      r.stall_after = 100;
                      return r;
                  });
    server_.fault("/stall-head", [](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.never_answer = true;
        return r;
    });
    for (const char* path : {"/stall-body", "/stall-head"}) {
        sleeps_.clear();
        auto o = options();
        o.timeout = 200ms;
        o.attempts = 2;
        auto r = download(asset({path}), std::move(o));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().display(), "all sources failed for models/a.bin: idle timeout") << path;
        EXPECT_EQ(sleeps_.size(), 1u);
    }
}

TEST_F(DownloadTest, BodyThatIsNeverIdleEndsAtThePolicysDeadline) {
    // A byte every 20 ms: every wait is short, the whole would take minutes.
    server_.fault("/drip", [this](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.body = body_;
        r.piece = 1;
        r.gap = 20ms;
        r.framing = StubReply::Framing::Chunked;
        return r;
    });
    EXPECT_EQ(quarn_plugins::http::plugin_asset_policy().deadline,
              quarn_plugins::http::kAssetDeadline);
    auto policy = quarn_plugins::http::plugin_asset_policy();
    policy.deadline = 300ms;
    HttpAssetFetcher fetcher(quarn_storage::testing::net::test_https_client(), policy);
    auto o = options();
    o.attempts = 2;
    const auto started = std::chrono::steady_clock::now();
    auto r = quarn_test::run_awaitable(
        quarn_plugins::download::download_asset(fetcher, asset({"/drip"}), dest(), std::move(o)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "all sources failed for models/a.bin: timed out");
    EXPECT_EQ(server_.requests_for("/drip").size(), 2u);
    EXPECT_EQ(sleeps_.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(std::filesystem::exists(dest()));
}

TEST_F(DownloadTest, CancelDuringABodyWait) {
    server_.fault("/a.bin", [this](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.body = body_;
        r.stall_after = 3000;
        return r;
    });
    quarn_plugins::CancelSignal signal;
    auto o = options();
    o.cancel = signal;
    std::optional<quarn_plugins::Result<void>> result;
    boost::asio::io_context ctx;
    const PluginAsset stalled = asset({"/a.bin"});
    auto run = [&]() -> boost::asio::awaitable<void> {
        result = co_await quarn_plugins::download::download_asset(fetcher_, stalled, dest(), o);
    };
    auto cancel_when_waiting = [&]() -> boost::asio::awaitable<void> {
        // Once the first bytes are in, the download is waiting for a chunk that never comes.
        while (progress_.empty()) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10ms);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        signal.cancel();
    };
    boost::asio::co_spawn(ctx, run(), boost::asio::detached);
    boost::asio::co_spawn(ctx, cancel_when_waiting(), boost::asio::detached);
    ctx.run();
    quarn_async::wait_blocking_idle();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "download cancelled for models/a.bin");
    EXPECT_TRUE(strays().empty());
    EXPECT_EQ(log_.count("asset source failed"), 0u);

    // A signal that has fired before the start: nothing is fetched.
    const auto before = server_.requests().size();
    auto pre = options();
    pre.cancel = signal;
    EXPECT_EQ(download(asset({"/a.bin"}), std::move(pre)).error().kind(),
              PluginError::Kind::DownloadCancelled);
    EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttps) {
    server_.fault("/moved", [this](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.status = 302;
        r.headers = {{"Location", server_.url("/a.bin")}};
        return r;
    });
    server_.fault("/to-http", [](const StubRequest&, std::size_t) -> std::optional<StubReply> {
        StubReply r;
        r.status = 302;
        r.headers = {{"Location", "http://127.0.0.1:9/a.bin"}};
        return r;
    });
    ASSERT_TRUE(download(asset({"/moved"}), options()));
    EXPECT_EQ(read_file(dest()), body_);
    auto insecure = download(asset({"/to-http"}), options());
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().kind(), PluginError::Kind::AllSourcesFailed);
}

TEST(DownloadChecks, VerifyTexts) {
    PluginAsset a;
    a.path = "x.bin";
    a.sha256 = sha256("abc");
    a.bytes = 3;
    using quarn_plugins::download::verify_download;
    EXPECT_EQ(verify_download(a, 3, sha256("abc")), std::nullopt);
    EXPECT_EQ(verify_download(a, 4, sha256("abc")), "size mismatch for x.bin: expected 3, got 4");
    a.bytes = -3;
    EXPECT_EQ(verify_download(a, 3, sha256("abc")), "size mismatch for x.bin: expected -3, got 3");
    a.bytes = 1e21;
    EXPECT_EQ(verify_download(a, 3, sha256("abc")),
              "size mismatch for x.bin: expected 1e+21, got 3");
    a.bytes = 0;
    EXPECT_EQ(verify_download(a, 999, "00"),
              "sha256 mismatch for x.bin: expected " + sha256("abc") + ", got 00");
    EXPECT_EQ(quarn_plugins::download::declared_total(1e20), 0u);
    EXPECT_EQ(quarn_plugins::download::declared_total(18446744073709549568.0),
              18446744073709549568u);
    EXPECT_EQ(quarn_plugins::download::declared_total(2.5), 0u);
    EXPECT_EQ(quarn_plugins::download::declared_total(4096), 4096u);
    EXPECT_EQ(quarn_plugins::download::declared_total(-1), 0u);
}

} // namespace

} // namespace download_test
