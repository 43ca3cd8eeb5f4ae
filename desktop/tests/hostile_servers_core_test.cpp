// The program's Core (the Core harness, a child process) against a catalog service and an update
// feed on 127.0.0.1 that answer with bodies without end: however much they send, the Core holds
// no more than a few tens of MB over what it holds idle, and an installer is written to its file
// as it arrives rather than held whole.
#include "updater_feed_stub.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/launch.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace hostile_servers_core_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace net = updater_test::net;

// A kibibyte figure of "/proc/<pid>/status" ("VmRSS:", "VmHWM:").
std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return 0;
}

// Starts counting the peak resident size of the process again from what it holds now.
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A body of chunks of spaces that never ends.
net::StubReply endless() {
    net::StubReply r;
    r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    r.raw_repeat = std::string("10000\r\n") + std::string(0x10000, ' ') + "\r\n";
    return r;
}

// The catalog service: nothing at first, then bodies without end behind a signature that has
// the form of one.
class Catalogs {
public:
    Catalogs()
        : server_(
              [this](const net::StubRequest& r) { return answer(r); },
              net::TlsIdentity{net::test_pki().server_cert_pem, net::test_pki().server_key_pem}) {}
    std::string base() const { return server_.base_url() + "/v2"; }
    void go_hostile() { hostile_ = true; }

private:
    net::StubReply answer(const net::StubRequest& r) {
        if (!hostile_) {
            net::StubReply missing;
            missing.status = 404;
            return missing;
        }
        if (r.path.ends_with(".sig")) {
            net::StubReply sig;
            sig.body = quarn_test::TestSigner().sign_base64("another document");
            return sig;
        }
        return endless();
    }

    std::atomic<bool> hostile_{false};
    net::StubServer server_;
};

// The harness with the test's catalog key, certificate authority and update feed.
struct Core {
    quarn_test::TempDir tmp;
    std::shared_ptr<quarn_process::Process> process;
    quarn_storage::UniqueFd in, out;
    std::thread drain;
    std::string url, token;
    fs::path profile = tmp.path() / "profile";

    Core(const std::string& catalog_base, const std::string& feed_base,
         const std::string& release_key) {
        fs::create_directories(tmp.path() / "dist");
        quarn_test::write_file(tmp.path() / "dist" / "index.html", "<!doctype html>");
        quarn_test::write_file(tmp.path() / "catalog.pem", quarn_test::TestSigner().pem());
        quarn_test::write_file(tmp.path() / "ca.pem", net::test_pki().ca_cert_pem);
        quarn_test::write_file(tmp.path() / "release.pem", release_key);
        quarn_process::Spec spec;
        spec.program = QUARN_CORE_HARNESS;
        spec.args = {"--dist",        (tmp.path() / "dist").string(),
                     "--profile",     profile.string(),
                     "--catalog-key", (tmp.path() / "catalog.pem").string(),
                     "--catalog-ca",  (tmp.path() / "ca.pem").string(),
                     "--updater",     (tmp.path() / "release.pem").string()};
        spec.env = quarn_process::environment_with(
            {{"QUARN_CATALOG_BASE", catalog_base}, {"QUARN_WEVO_FEED_BASE", feed_base}});
        spec.in = quarn_process::Stdio::pipe();
        spec.out = quarn_process::Stdio::pipe();
        auto launched = quarn_process::launch(spec);
        if (!launched) throw std::runtime_error("the harness did not start");
        process = launched->process;
        in = std::move(launched->in);
        out = std::move(launched->out);
        for (;;) {
            std::string line;
            char c;
            ssize_t n = 0;
            while ((n = ::read(out.get(), &c, 1)) == 1 && c != '\n')
                line += c;
            if (n != 1 && line.empty())
                throw std::runtime_error("the harness printed no addresses");
            auto parsed = quarn_json::parse(line);
            if (!parsed || !parsed->is_object() || !parsed->as_object().contains("token")) continue;
            url = std::string(parsed->at("core").as_string());
            token = std::string(parsed->at("token").as_string());
            break;
        }
        drain = std::thread([fd = out.get()] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~Core() {
        in = quarn_storage::UniqueFd();
        process->reap();
        if (drain.joinable()) drain.join();
    }

    pid_t pid() const { return process->pid(); }

    // One channel call over the Core's own route, as the page makes it.
    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        const auto parsed = boost::urls::parse_uri(url);
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(parsed->host()),
                                               static_cast<std::uint16_t>(parsed->port_number())));
        http::request<http::string_body> req{http::verb::post, "/v1/ipc/" + channel, 11};
        req.set(http::field::host, std::string(parsed->encoded_host_and_port()));
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::content_type, "application/json");
        req.body() = args;
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        return *quarn_json::parse(res.body());
    }

    // An update check asked for (the channel answers once it is done), then its status.
    quarn_json::Value check_for_update() {
        const auto asked = call("update:check-now");
        EXPECT_EQ(quarn_json::to_string(asked), R"({"ok":true,"data":null})");
        return call("update:get-status").at("data");
    }
};

constexpr std::uint64_t kMiB = 1024; // in the kibibytes of /proc
constexpr std::uint64_t kAllowed = 40 * kMiB;

TEST(HostileServersRealCore, EndlessBodiesAndALargeInstallerKeepTheCoreSmall) {
    Catalogs catalogs;
    updater_test::StubFeed feed;
    Core core(catalogs.base(), feed.base(), feed.key_pem());
    ASSERT_EQ(quarn_json::to_string(core.call("update:set-settings", R"([{"automatic":true}])")),
              R"({"ok":true,"data":{"automatic":true,"available":true}})");

    // Once through every road while the services have nothing, so that what the first use sets
    // up is counted in the idle figure.
    const auto first = core.call("catalog:list");
    ASSERT_FALSE(first.at("ok").as_bool()) << quarn_json::to_string(first);
    EXPECT_EQ(core.check_for_update().at("state").as_string(), "error");

    const std::uint64_t idle = status_kib(core.pid(), "VmRSS:");
    ASSERT_GT(idle, 0u);
    reset_peak(core.pid());

    catalogs.go_hostile();
    feed.set_reply("/feed/latest.json", endless());
    // Two listings at once, while the feed check runs too.
    quarn_json::Value listed[2];
    std::thread other([&] { listed[1] = core.call("catalog:list"); });
    listed[0] = core.call("catalog:list");
    other.join();
    for (const auto& l : listed) {
        ASSERT_TRUE(l.is_object());
        EXPECT_EQ(l.at("error"), quarn_json::Value("catalog fetch failed: response too large"))
            << quarn_json::to_string(l);
    }
    const auto refused = core.check_for_update();
    EXPECT_EQ(quarn_json::to_string(refused),
              R"({"state":"error","error":"Error: response too large"})");
    const std::uint64_t peak = status_kib(core.pid(), "VmHWM:");
    std::cerr << "endless bodies: idle " << idle << " KiB, peak " << peak << " KiB\n";
    EXPECT_LT(peak, idle + kAllowed);

    // A signed release whose installer is larger than that allowance is staged without being
    // held whole.
    const std::string installer(96u << 20, 'i');
    feed.publish("9.0.0", installer);
    const std::uint64_t before = status_kib(core.pid(), "VmRSS:");
    reset_peak(core.pid());
    const auto staged = core.check_for_update();
    EXPECT_EQ(quarn_json::to_string(staged), R"({"state":"ready","version":"9.0.0"})");
    const std::uint64_t staging_peak = status_kib(core.pid(), "VmHWM:");
    std::cerr << "installer of " << installer.size() << " bytes: before " << before << " KiB, peak "
              << staging_peak << " KiB\n";
    EXPECT_LT(staging_peak, before + kAllowed);
    const fs::path file = core.profile / "updates" / "staging" / "Quarn_9.0.0_x64-setup.exe";
    EXPECT_EQ(fs::file_size(file), installer.size());
}

} // namespace
} // namespace hostile_servers_core_test
