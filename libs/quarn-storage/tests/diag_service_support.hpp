#pragma once
// What the diagnostics service tests share: a run time on its own thread, a sleeper that wakes
// only when the test advances time, a loopback stub of the diagnostics service that un-gzips and
// records every upload, a bundle source, and the fixture that holds them in a safe order.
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
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace diag_service_test {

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

inline constexpr std::chrono::milliseconds kTick{30'000};
inline constexpr std::chrono::milliseconds kGap{10'000};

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

inline std::string gunzip(const std::string& gz) {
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

inline std::vector<std::string> reasons(const std::vector<Upload>& uploads) {
    std::vector<std::string> out;
    for (const auto& u : uploads)
        out.emplace_back(u.json.at("reason").as_string());
    return out;
}

inline std::vector<std::string> event_messages(const Upload& u) {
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

} // namespace diag_service_test
