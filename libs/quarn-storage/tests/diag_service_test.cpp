// The diagnostics service against a loopback stub of the diagnostics service that un-gzips and
// records every upload. Time passes only when a test says so (ManualSleeper).
#include "quarn_storage/diag.hpp"
#include "quarn_storage/diag/profile.hpp"
#include "quarn_storage/http/client.hpp"

#include "net/stub_server.hpp"
#include "test_support.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_async/run_sync.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace diag_service_test {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn_json::Value;
using quarn_storage::diag::BundleSource;
using quarn_storage::diag::DiagError;
using quarn_storage::diag::DiagHttpResponse;
using quarn_storage::diag::Diagnostics;
using quarn_storage::diag::DiagTiming;
using quarn_storage::diag::DiagTransport;
using quarn_storage::diag::HttpDiagTransport;
using quarn_storage::diag::Sleeper;
using quarn_storage::diag::bundle::BundleInputs;
using quarn_storage::diag::redact::DiagLevel;
using quarn_storage::logger::Logger;
using quarn_storage::logger::LogLevel;
using quarn_storage::testing::read_file;
using quarn_storage::testing::TempDir;
using quarn_storage::testing::write_file;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;

constexpr std::chrono::milliseconds kTick{30'000};
constexpr std::chrono::milliseconds kGap{10'000};

using quarn_test::eventually;

// A run time on its own thread, drained and joined at the end.
class Runtime {
public:
    Runtime() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
    ~Runtime() { finish(); }
    void finish() {
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }
    asio::any_io_executor executor() { return ioc_.get_executor(); }
    asio::io_context& ioc() { return ioc_; }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Sleeps end only when the test advances that duration.
class ManualSleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        quarn_async::Notify* notify = nullptr;
        std::uint64_t epoch = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return;
            Slot& slot = slots_[d];
            notify = slot.notify.get();
            epoch = notify->epoch();
            ++slot.calls;
        }
        co_await notify->wait_after(epoch);
    }
    int calls(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        return slots_[d].calls;
    }
    void advance(std::chrono::milliseconds d) {
        quarn_async::Notify* notify = nullptr;
        {
            std::lock_guard lock(mutex_);
            notify = slots_[d].notify.get();
        }
        notify->notify_all();
    }
    // Ends every sleep, now and later: for tearing down.
    void release_all() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [d, slot] : slots_)
            slot.notify->notify_all();
    }

private:
    struct Slot {
        std::unique_ptr<quarn_async::Notify> notify = std::make_unique<quarn_async::Notify>();
        int calls = 0;
    };
    std::mutex mutex_;
    bool closed_ = false;
    std::map<std::chrono::milliseconds, Slot> slots_;
};

std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string result;
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        result.append(out.data(), out.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return result;
}

struct Upload {
    std::string content_type;
    std::string content_encoding;
    std::string gzip_flags; // the header's FLG byte
    quarn_json::Object json;
};

// The loopback diagnostics service.
class DiagStub {
public:
    DiagStub()
        : server_([this](const StubRequest& r) {
              Upload u;
              u.content_type = r.header("content-type").value_or("");
              u.content_encoding = r.header("content-encoding").value_or("");
              u.gzip_flags = r.body.size() > 3 ? r.body.substr(3, 1) : "";
              auto parsed = quarn_json::parse(gunzip(r.body));
              EXPECT_TRUE(parsed.has_value() && parsed->is_object());
              if (parsed && parsed->is_object()) u.json = parsed->get_object();
              std::lock_guard lock(mutex_);
              uploads_.push_back(std::move(u));
              return reply_;
          }) {
        set_reply(200, R"({"ok":true,"ref":"diag-00aa11"})");
    }

    void set_reply(unsigned status, std::string body) {
        std::lock_guard lock(mutex_);
        reply_ = StubReply{};
        reply_.status = status;
        reply_.body = std::move(body);
        reply_.headers = {{"Content-Type", "application/json"}};
    }
    void set_raw_reply(StubReply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    std::string url() const { return server_.base_url() + "/v1/diag.php"; }
    std::vector<Upload> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return uploads_.size();
    }
    bool wait_for(std::size_t n) {
        return eventually([&] { return count() >= n; });
    }

private:
    std::mutex mutex_;
    std::vector<Upload> uploads_;
    StubReply reply_;
    StubServer server_;
};

class FakeSource final : public BundleSource {
public:
    std::expected<BundleInputs, std::string> result =
        BundleInputs{quarn_json::Object{{"version", "1.0.0"}}, quarn_json::Object{{"os", "linux"}},
                     quarn_json::Array{}, Value(nullptr)};
    asio::awaitable<std::expected<BundleInputs, std::string>> collect() override {
        co_return result;
    }
};

std::vector<std::string> reasons(const std::vector<Upload>& uploads) {
    std::vector<std::string> out;
    for (const auto& u : uploads)
        out.emplace_back(u.json.at("reason").as_string());
    return out;
}

std::vector<std::string> event_messages(const Upload& u) {
    std::vector<std::string> out;
    for (const auto& e : u.json.at("events").as_array()) {
        auto line = quarn_json::parse(std::string_view(e.as_string())).value();
        out.emplace_back(line.as_object().at("msg").as_string());
    }
    return out;
}

// Everything one test needs, torn down in a safe order.
class DiagTest : public ::testing::Test {
protected:
    void make(std::optional<std::string> endpoint, bool init = true) {
        logger = Logger::create(dir.path(), false);
        auto client = quarn_storage::http::client::HttpClient::create();
        ASSERT_TRUE(client.has_value());
        transport = std::make_shared<HttpDiagTransport>(*client);
        source = std::make_shared<FakeSource>();
        diag = Diagnostics::create(
            runtime.executor(), dir.path(), [endpoint] { return endpoint; }, logger, transport,
            source, DiagTiming{kTick, kGap}, sleeper);
        if (init) Diagnostics::init(diag);
    }
    void set_level_file(std::string_view text) { write_file(dir / "diag-level", text); }

    std::expected<quarn_storage::diag::SendResult, DiagError>
    send(std::optional<std::string> note = std::nullopt) {
        return quarn_async::run_sync(runtime.executor(), [&] { return diag->send(note); });
    }

    void TearDown() override {
        diag.reset();
        sleeper->release_all();
        runtime.finish();
    }

    TempDir dir;
    Runtime runtime;
    DiagStub stub;
    std::shared_ptr<ManualSleeper> sleeper = std::make_shared<ManualSleeper>();
    std::shared_ptr<Logger> logger;
    std::shared_ptr<HttpDiagTransport> transport;
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<Diagnostics> diag;
};

TEST_F(DiagTest, NothingIsSentWhileOff) {
    make(stub.url());
    EXPECT_EQ(diag->get_level(), DiagLevel::Off);
    auto r = send("hello");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "diagnostics are off \xE2\x80\x94 turn them on in Settings first");
    logger->log(LogLevel::Error, "boom");
    diag->report_crash("panic", "bad");
    diag->stream_batch("tick");
    EXPECT_EQ(sleeper->calls(kTick), 0); // no periodic task either
    // Turning verbose on afterwards sends the next batch, proving nothing was queued before.
    diag->set_level(DiagLevel::Verbose);
    EXPECT_EQ(read_file(dir / "diag-level"), "verbose");
    diag->stream_batch("manual");
    ASSERT_TRUE(stub.wait_for(1));
    EXPECT_EQ(reasons(stub.uploads()), std::vector<std::string>{"manual"});
}

TEST_F(DiagTest, SendUploadsTheRedactedBundleAndRemembersTheReference) {
    set_level_file("errors\n");
    make(stub.url());
    fs::create_directories(dir / "logs");
    logger->info("opened /home/ann/song.wav", {{"prompt", Value("a secret prompt")}});
    auto r = send("my note");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->ref, "diag-00aa11");
    EXPECT_EQ(quarn_json::to_text(*r), R"({"ref":"diag-00aa11"})");
    EXPECT_EQ(diag->last_diag_ref(), "diag-00aa11");
    EXPECT_EQ(read_file(dir / "diag-last-ref"), "diag-00aa11");

    ASSERT_EQ(stub.count(), 1u);
    const Upload u = stub.uploads()[0];
    EXPECT_EQ(u.content_type, "application/gzip");
    EXPECT_EQ(u.content_encoding, "gzip");
    EXPECT_EQ(u.gzip_flags, std::string(1, '\0')); // no name, no comment
    EXPECT_EQ(u.json.at("schema"), Value(1));
    EXPECT_EQ(u.json.at("level"), Value("errors"));
    EXPECT_EQ(u.json.at("note"), Value("<omitted>"));
    EXPECT_EQ(u.json.at("installId").as_string(),
              quarn_storage::diag::bundle::get_install_id(dir.path()));
    const std::string tail(u.json.at("logs").as_object().at("main.log").as_string());
    EXPECT_NE(tail.find("/home/<user>/song.wav"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("a secret prompt"), std::string::npos) << tail;

    // The send is logged.
    const auto last = quarn_json::parse(logger->recent_events().back()).value().as_object();
    EXPECT_EQ(last.at("msg"), Value("diagnostics bundle sent"));
    EXPECT_EQ(last.at("ref"), Value("diag-00aa11"));
    EXPECT_EQ(last.at("level"), Value("errors"));
}

TEST_F(DiagTest, ServiceReplies) {
    set_level_file("verbose");
    make(stub.url());
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::optional<std::string> ref;    // success
        std::string error;                 // failure text
        std::optional<std::string> stored; // diag-last-ref afterwards
    };
    const Case cases[] = {
        {"accepted", 200, R"({"ok":true,"ref":"diag-00aa11"})", "diag-00aa11", "", "diag-00aa11"},
        {"truthy ok, odd reference not stored", 200, R"({"ok":1,"ref":"abc"})", "abc", "",
         "diag-00aa11"},
        {"empty reference", 200, R"({"ok":true,"ref":""})", std::nullopt, "upload rejected",
         "diag-00aa11"},
        {"error text", 200, R"({"ok":false,"error":"quota"})", std::nullopt, "quota",
         "diag-00aa11"},
        {"error false", 200, R"({"ok":false,"error":false})", std::nullopt, "false", "diag-00aa11"},
        {"error number", 200, R"({"ok":0,"ref":"diag-123456","error":1e21})", std::nullopt, "1e+21",
         "diag-00aa11"},
        {"error null", 200, R"({"ok":false,"error":null})", std::nullopt, "upload rejected",
         "diag-00aa11"},
        {"not an object", 200, "[1,2]", std::nullopt, "upload response was not JSON: not an object",
         "diag-00aa11"},
        {"not JSON", 200, "<html>", std::nullopt, "upload response was not JSON: ", "diag-00aa11"},
        {"server error", 503, R"({"ok":true,"ref":"diag-ffffff"})", std::nullopt,
         "upload failed: HTTP 503", "diag-00aa11"},
        {"another valid reference", 201, R"({"ref":"diag-abcdef12","ok":"yes"})", "diag-abcdef12",
         "", "diag-abcdef12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.set_reply(c.status, c.body);
        auto r = send();
        if (c.ref) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->ref, *c.ref);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
        EXPECT_EQ(diag->last_diag_ref(), c.stored);
    }
}

TEST_F(DiagTest, TransportAndSourceFailuresAreShownAsTheyAre) {
    set_level_file("errors");
    make(stub.url());
    StubReply moved;
    moved.status = 302;
    moved.headers = {{"Location", "https://elsewhere.test/"}};
    stub.set_raw_reply(moved);
    auto refused = send();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DiagError(DiagError::Transport{"redirect refused"}));

    StubReply huge;
    huge.body = std::string(quarn_storage::diag::kUploadReplyCap + 1, ' ');
    stub.set_raw_reply(huge);
    auto too_large = send();
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().display(), "response too large");

    source->result = std::unexpected(std::string("hardware probe failed"));
    auto no_source = send();
    ASSERT_FALSE(no_source.has_value());
    EXPECT_EQ(no_source.error(), DiagError(DiagError::Source{"hardware probe failed"}));
    EXPECT_EQ(stub.count(), 2u);
}

TEST_F(DiagTest, WithoutAnAddressSendFailsAndBatchesStayHome) {
    set_level_file("verbose");
    make(std::nullopt);
    auto r = send("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Diagnostics uploads are not available in this build.");
    logger->log(LogLevel::Error, "boom");
    diag->report_crash("panic", "p");
    // Let any background work settle, then check the stub heard nothing.
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) >= 1; }));
    sleeper->advance(kGap);
    EXPECT_EQ(stub.count(), 0u);
}

TEST_F(DiagTest, VerboseTicksSendOnlyNewLines) {
    set_level_file(" verbose\n");
    make(stub.url());
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 1; }));
    // An idle tick sends nothing.
    sleeper->advance(kTick);
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 2; }));
    // An error is sent at once, without waiting for a tick.
    logger->info("before");
    logger->log(LogLevel::Error, "failed", {{"path", Value("/home/ann/x")}});
    ASSERT_TRUE(stub.wait_for(1));
    // The next tick has nothing new; a line logged after it goes with the following tick.
    sleeper->advance(kTick);
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 3; }));
    logger->info("later");
    sleeper->advance(kTick);
    ASSERT_TRUE(stub.wait_for(2));
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 4; }));

    const auto uploads = stub.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(reasons(uploads), (std::vector<std::string>{"error", "tick"}));
    EXPECT_EQ(event_messages(uploads[0]), (std::vector<std::string>{"before", "failed"}));
    EXPECT_EQ(event_messages(uploads[1]), std::vector<std::string>{"later"});
    const auto& batch = uploads[0].json;
    std::vector<std::string> keys;
    for (const auto& m : batch)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "kind", "reason", "installId", "level",
                                              "sentAt", "events"}));
    EXPECT_EQ(batch.at("kind"), Value("stream"));
    EXPECT_EQ(batch.at("level"), Value("verbose"));
    EXPECT_TRUE(RE2::FullMatch(std::string(batch.at("sentAt").as_string()),
                               R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
    EXPECT_NE(quarn_json::to_string(batch.at("events")).find("/home/<user>/x"), std::string::npos);
}

TEST_F(DiagTest, CrashSendsAnErrorBatchThenACrashBatch) {
    set_level_file("errors");
    make(stub.url());
    diag->report_crash("panic", "index out of range");
    ASSERT_TRUE(stub.wait_for(2));
    auto uploads = stub.uploads();
    std::sort(uploads.begin(), uploads.end(), [](const Upload& a, const Upload& b) {
        return a.json.at("reason").as_string() > b.json.at("reason").as_string();
    });
    EXPECT_EQ(reasons(uploads), (std::vector<std::string>{"error", "crash"}));
    ASSERT_EQ(uploads[0].json.at("events").as_array().size(), 1u);
    const auto line =
        quarn_json::parse(std::string_view(uploads[0].json.at("events").as_array()[0].as_string()))
            .value()
            .as_object();
    EXPECT_EQ(line.at("level"), Value("error"));
    EXPECT_EQ(line.at("msg"), Value("uncaught panic"));
    EXPECT_EQ(line.at("error"), Value("index out of range"));
    EXPECT_TRUE(uploads[1].json.at("events").as_array().empty());
    EXPECT_EQ(sleeper->calls(kTick), 0); // no periodic task at the errors level
}

TEST_F(DiagTest, ErrorStormsAreCoalesced) {
    set_level_file("errors");
    make(stub.url());
    logger->log(LogLevel::Error, "e0");
    ASSERT_TRUE(stub.wait_for(1));
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kGap) == 1; }));
    for (int i = 1; i <= 50; ++i)
        logger->log(LogLevel::Error, "e" + std::to_string(i));
    EXPECT_EQ(stub.count(), 1u); // held back during the quiet gap
    sleeper->advance(kGap);
    ASSERT_TRUE(stub.wait_for(2));
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kGap) == 2; }));
    // Nothing new: the flow ends after this gap, and the next error is sent at once again.
    sleeper->advance(kGap);
    ASSERT_TRUE(eventually([&] {
        logger->log(LogLevel::Error, "after");
        return stub.count() >= 3;
    }));
    const auto uploads = stub.uploads();
    EXPECT_EQ(event_messages(uploads[0]), std::vector<std::string>{"e0"});
    const auto second = event_messages(uploads[1]);
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(second.front(), "e1");
    EXPECT_EQ(second.back(), "e50");
    EXPECT_EQ(event_messages(uploads[2]).front(), "after");
    EXPECT_EQ(reasons(uploads), (std::vector<std::string>{"error", "error", "error"}));
}

TEST_F(DiagTest, LevelChangesRestartThePeriodicTask) {
    make(stub.url());
    EXPECT_EQ(sleeper->calls(kTick), 0);
    diag->set_level(DiagLevel::Verbose);
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 1; }));
    diag->set_level(DiagLevel::Verbose); // a new period: the old task is aborted
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 2; }));
    logger->info("pending line");
    diag->set_level(DiagLevel::Errors);
    EXPECT_EQ(read_file(dir / "diag-level"), "errors");
    sleeper->advance(kTick); // no task is left to tick
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sleeper->calls(kTick), 2);
    EXPECT_EQ(stub.count(), 0u);
}

TEST_F(DiagTest, DroppedServiceLeavesNoTaskOrHookBehind) {
    set_level_file("verbose");
    make(stub.url());
    ASSERT_TRUE(eventually([&] { return sleeper->calls(kTick) == 1; }));
    std::weak_ptr<Diagnostics> weak = diag;
    diag.reset();
    EXPECT_TRUE(weak.expired());
    logger->log(LogLevel::Error, "after the service");
    sleeper->advance(kTick);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sleeper->calls(kTick), 1);
    EXPECT_EQ(stub.count(), 0u);
}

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

TEST(DiagTruthiness, FollowsTheRenderer) {
    using quarn_storage::diag::truthy;
    const std::pair<std::optional<Value>, bool> cases[] = {
        {std::nullopt, false},
        {Value(nullptr), false},
        {Value(false), false},
        {Value(true), true},
        {Value(0), false},
        {Value(0u), false},
        {Value(-0.0), false},
        {Value(std::nan("")), false},
        {Value(0.5), true},
        {Value(-1), true},
        {Value(""), false},
        {Value("0"), true},
        {Value("false"), true},
        {Value(quarn_json::Array{}), true},
        {Value(quarn_json::Object{}), true},
    };
    for (const auto& [v, expected] : cases) {
        EXPECT_EQ(truthy(v), expected) << (v ? quarn_json::to_string(*v) : "absent");
    }
}

TEST(DiagErrors, DisplayTexts) {
    const std::pair<DiagError, std::string> cases[] = {
        {DiagError::Off{}, "diagnostics are off \xE2\x80\x94 turn them on in Settings first"},
        {DiagError::NotConfigured{}, "Diagnostics uploads are not available in this build."},
        {DiagError::Http{503}, "upload failed: HTTP 503"},
        {DiagError::Rejected{"quota"}, "quota"},
        {DiagError::Transport{"timed out"}, "timed out"},
        {DiagError::NotJson{"not an object"}, "upload response was not JSON: not an object"},
        {DiagError::Bundle{"missing field `app`"},
         "could not build the diagnostics bundle: missing field `app`"},
        {DiagError::Source{"no facts"}, "no facts"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

TEST(DiagReference, Pattern) {
    using quarn_storage::diag::is_diag_ref;
    const std::pair<std::string, bool> cases[] = {
        {"diag-00aa11", true},    {"diag-" + std::string(64, '0'), true},
        {"diag-12345", false},    {"diag-" + std::string(65, '0'), false},
        {"diag-ABCDEF", false},   {"Diag-abcdef", false},
        {"diag-abcdeg", false},   {" diag-abcdef", false},
        {"diag-abcdef\n", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(is_diag_ref(text), ok) << text;
}

} // namespace

namespace {

// The upload address comes from the service endpoints of the build: an override in a build that is
// not official, nothing without one.
TEST(DiagEndpointOfEndpoints, FollowsTheBuildsServiceEndpoint) {
    using quarn_storage::endpoints::BuildKind;
    using quarn_storage::endpoints::Endpoints;
    std::map<std::string, std::string> env{{"QUARN_DIAG_ENDPOINT", "https://diag.example/up"}};
    auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    auto endpoint = quarn_storage::diag::diag_endpoint_of(
        std::make_shared<const Endpoints>(lookup, BuildKind::Unofficial));
    EXPECT_EQ(endpoint(), "https://diag.example/up");
    env.clear();
    EXPECT_EQ(endpoint(), std::nullopt);
}

} // namespace

} // namespace diag_service_test
