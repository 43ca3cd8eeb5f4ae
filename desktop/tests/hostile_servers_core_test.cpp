// The program's Core (the Core harness, a child process) against a catalog service and an update
// feed on 127.0.0.1 that answer with bodies without end: however much they send, the Core holds
// no more than a few tens of MB over what it holds idle, and an installer is written to its file
// as it arrives rather than held whole.
#include "real_core.hpp"
#include "updater_feed_stub.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace hostile_servers_core_test {
namespace {

namespace fs = std::filesystem;
namespace net = updater_test::net;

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

// The test's catalog key, certificate authority and update feed key in the folder; the
// harness's arguments that name them.
std::vector<std::string> harness_args(const fs::path& dir, const fs::path& profile,
                                      const std::string& release_key) {
    fs::create_directories(dir / "dist");
    quarn_test::write_file(dir / "dist" / "index.html", "<!doctype html>");
    quarn_test::write_file(dir / "catalog.pem", quarn_test::TestSigner().pem());
    quarn_test::write_file(dir / "ca.pem", net::test_pki().ca_cert_pem);
    quarn_test::write_file(dir / "release.pem", release_key);
    return {
        "--dist",        (dir / "dist").string(),        "--profile",    profile.string(),
        "--catalog-key", (dir / "catalog.pem").string(), "--catalog-ca", (dir / "ca.pem").string(),
        "--updater",     (dir / "release.pem").string()};
}

// The harness with the test's catalog key, certificate authority and update feed.
struct Core {
    quarn_test::TempDir tmp;
    fs::path profile = tmp.path() / "profile";
    quarn_desktop_test::RealCore harness;

    Core(const std::string& catalog_base, const std::string& feed_base,
         const std::string& release_key)
        : harness(harness_args(tmp.path(), profile, release_key),
                  {{"QUARN_CATALOG_BASE", catalog_base}, {"QUARN_WEVO_FEED_BASE", feed_base}}) {}

    pid_t pid() const { return harness.pid(); }

    // One channel call over the Core's own route, as the page makes it.
    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return *quarn_json::parse(harness.call(channel, args));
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

    // The anonymous part alone: the resident peak also counts the program's own code pages,
    // which other programs' memory pressure pages out before the baseline and the exchanges page
    // in again.
    quarn_test::AnonPeak memory(core.pid());
    const std::uint64_t idle = memory.restart();
    ASSERT_GT(idle, 0u);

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
    const std::uint64_t peak = memory.peak();
    std::cerr << "endless bodies: idle " << idle << " KiB, peak " << peak << " KiB\n";
    EXPECT_LT(peak, idle + kAllowed);

    // A signed release whose installer is larger than that allowance is staged without being
    // held whole.
    const std::string installer(96u << 20, 'i');
    feed.publish("9.0.0", installer);
    const std::uint64_t before = memory.restart();
    const auto staged = core.check_for_update();
    EXPECT_EQ(quarn_json::to_string(staged), R"({"state":"ready","version":"9.0.0"})");
    const std::uint64_t staging_peak = memory.peak();
    std::cerr << "installer of " << installer.size() << " bytes: before " << before << " KiB, peak "
              << staging_peak << " KiB\n";
    EXPECT_LT(staging_peak, before + kAllowed);
    EXPECT_FALSE(memory.killed()) << "the Core passed 1 GiB resident";
    const fs::path file = core.profile / "updates" / "staging" / "Quarn_9.0.0_x64-setup.exe";
    EXPECT_EQ(fs::file_size(file), installer.size());
}

} // namespace
} // namespace hostile_servers_core_test
