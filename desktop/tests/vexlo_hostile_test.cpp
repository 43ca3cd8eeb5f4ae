// Hostile siblings and hostile local senders against the real Core's sibling channels and its
// sibling listener: neither grows the Core nor keeps others out.
#include "vexlo_world.hpp"

#include "quarn_test/loopback.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/wait.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace vexlo_hostile_test {

namespace {

using namespace vexlo_channels_test;

using quarn_test::AnonPeak;

// Siblings whose replies never end, each in its own way, handed a track in turn: each hand-off
// fails on its own reply's first broken rule (a body of well-formed chunks at its decoded cap, a
// reply that drips at the exchange's deadline), and the Core's peak anonymous memory grows by a
// few MB, not by what the siblings sent. (A reader that took a chunk size of ffffffffffffffff and
// parsed the whole reply again after every read grew to gigabytes here; a watcher ends the Core
// past 1 GiB so that such a fault fails the test instead of the machine.) The peak is sampled from
// the anonymous part alone: the resident peak also counts the program's own code pages, which
// other programs' memory pressure pages out before the baseline and the exchanges page in again.
TEST(VexloChannels, HostileSiblingsCannotGrowTheCore) {
    if (!secret_service()) GTEST_SKIP() << "the Core's sibling tokens need a Secret Service";
    World w;
    Harness core(w.dir.path(), w.profile);
    ASSERT_TRUE(core.up());
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
    const struct {
        std::string kind;
        std::string error;
    } replies[] = {
        {"huge-chunk", "reply too large"},      {"chunk-line", "malformed chunked body"},
        {"trailers", "malformed chunked body"}, {"head", "reply too large"},
        {"big-body", "reply too large"},        {"drip", "operation timed out"},
    };
    std::vector<quarn_process::Launched> siblings;
    for (const auto& r : replies) {
        quarn_process::Spec spec;
        spec.program = kSibling;
        spec.args = {"hostile", "--id", "com.example." + r.kind, "--reply", r.kind};
        auto launched = quarn_process::launch(spec);
        ASSERT_TRUE(launched);
        siblings.push_back(std::move(*launched));
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert("com.example." + r.kind); }, 30s));
    }
    AnonPeak memory(core.pid());
    // One hand-off first, so that what the first one costs once (the Secret Service's client, the
    // exchange's threads, whatever start work is still under way on a loaded machine) is in the
    // baseline and the window holds only what the hostile replies make the Core keep.
    const auto warm = core.call("vexlo:open-track",
                                {arg({{"siblingId", "com.example.head"}, {"trackId", kTrack}})});
    ASSERT_EQ(warm.error, "transport: could not reach com.example.head: reply too large");
    const auto before = memory.restart();
    // The drip lasts the exchange's whole deadline: it runs beside the others.
    const auto hand_off = [&](const std::string& kind) {
        return core.call("vexlo:open-track",
                         {arg({{"siblingId", "com.example." + kind}, {"trackId", kTrack}})});
    };
    auto dripping = std::async(std::launch::async, hand_off, std::string("drip"));
    for (const auto& r : replies) {
        const std::string id = "com.example." + r.kind;
        const auto sent = r.kind == "drip" ? dripping.get() : hand_off(r.kind);
        EXPECT_FALSE(sent.ok) << r.kind;
        EXPECT_EQ(sent.error, "transport: could not reach " + id + ": " + r.error) << r.kind;
        if (memory.killed()) break;
    }
    const auto after = memory.peak();
    for (auto& s : siblings)
        s.process->kill_and_reap();
    ASSERT_FALSE(memory.killed()) << "the Core grew past 1 GiB";
    EXPECT_LT(after - before, 32u * 1024) << before << " kB before, " << after << " kB after";
    EXPECT_EQ(core.stop(), 0);
}

// A connection to the Core's sibling listener that sends what the test gives it and keeps the
// socket open until the test ends, as a hostile local process would.
struct Sender {
    int fd = -1;
    explicit Sender(std::uint16_t port) {
        fd = quarn_test::connect_loopback(port);
        // A listener that stops reading without closing fails the send after this; a small
        // buffer keeps what was sent close to what the listener took.
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~Sender() {
        if (fd >= 0) ::close(fd);
    }
    // False once the listener has closed or stopped reading.
    bool send(std::string_view bytes) const {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(bytes.size());
    }
    // The status line of the answer, or empty when the listener closed without one.
    std::string status() const {
        std::string out;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 30'000) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\r')
            out += c;
        return out;
    }
};

// Local processes that hold no pairing send the sibling listener bodies that would fill it: a
// verb call and a pair request without their secrets, each with 8 MiB less one byte of body
// kept unfinished; pair requests with the intro secret (which any local process can read from
// the advert) carrying a chunk size of ffffffffffffffff or well-formed chunks past a pair
// request's size; and 300 that drip a pair body. The verb and the secretless pair are answered
// from their heads, the chunked bodies are refused at the small cap as they come, the drips are
// shed for a newcomer, and the Core's peak anonymous memory stays within a few tens of MB (the
// listener read every body up to 8 MiB before it looked at the caller, and took a pair request of
// 8 MiB).
TEST(VexloChannels, HostileSendersCannotFillTheSiblingListenerOrKeepOthersOut) {
    if (!secret_service()) GTEST_SKIP() << "the Core's sibling tokens need a Secret Service";
    World w;
    Harness core(w.dir.path(), w.profile);
    ASSERT_TRUE(core.up());
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
    const auto advert = quarn_json::parse(
        quarn_test::read_file(w.run_root / "vexlo" / (std::string(kQuarn) + ".json")));
    ASSERT_TRUE(advert && advert->is_object());
    const auto port = static_cast<std::uint16_t>(advert->at("port").to_number<std::int64_t>());
    const std::string intro(advert->at("introSecret").as_string());
    const std::string host = "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string pair_head =
        "POST /v1/vexlo/pair HTTP/1.1\r\n" + host + "x-vexlo-intro: " + intro + "\r\n";

    AnonPeak memory(core.pid());
    const auto before = memory.restart();
    constexpr std::size_t kBody = 8u << 20;
    const std::string block(64 * 1024, 'x');
    const struct {
        std::string what, head, status;
    } secretless[] = {
        {"verb", "POST /v1/vexlo/verb/analysis.result HTTP/1.1\r\n" + host,
         "HTTP/1.1 401 Unauthorized"},
        {"pair", "POST /v1/vexlo/pair HTTP/1.1\r\n" + host, "HTTP/1.1 401 Unauthorized"},
    };
    const std::string length = "content-length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<std::unique_ptr<Sender>> held;
    for (const auto& c : secretless) {
        SCOPED_TRACE(c.what);
        // Answered from the head, before any of the body has come.
        Sender first(port);
        ASSERT_TRUE(first.send(c.head + length));
        EXPECT_EQ(first.status(), c.status);
        for (int i = 0; i < 8; ++i) {
            auto& s = held.emplace_back(std::make_unique<Sender>(port));
            ASSERT_TRUE(s->send(c.head + length));
            for (std::size_t sent = 0; sent + block.size() < kBody && s->send(block);)
                sent += block.size();
        }
    }
    // Past the small cap the pair route refuses the body as it comes: it does not wait for more.
    const struct {
        std::string what, first, again;
        int times;
    } chunked[] = {
        {"huge chunk", "ffffffffffffffff\r\n", std::string(1024, 'x'), 1},
        {"chunks past the cap", "", "4000\r\n" + std::string(0x4000, 'x') + "\r\n", 8},
    };
    for (const auto& c : chunked) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; ++i) {
            Sender s(port);
            ASSERT_TRUE(s.send(pair_head + "transfer-encoding: chunked\r\n\r\n" + c.first));
            for (int n = 0; n < c.times; ++n)
                ASSERT_TRUE(s.send(c.again));
            EXPECT_TRUE(s.status().starts_with("HTTP/1.1 413")) << i;
        }
    }
    const auto after = memory.peak();
    ASSERT_FALSE(memory.killed()) << "the Core grew past 1 GiB";
    EXPECT_LT(after - before, 40u * 1024) << before << " kB before, " << after << " kB after";
    held.clear();

    // Drips beyond the listener's connections: a newcomer is still answered.
    std::vector<std::unique_ptr<Sender>> drips;
    for (int i = 0; i < 300; ++i) {
        drips.push_back(std::make_unique<Sender>(port));
        drips.back()->send(pair_head + "content-length: 1000\r\n\r\n{");
    }
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            for (const auto& d : drips)
                d->send(" ");
            std::this_thread::sleep_for(100ms);
        }
    });
    int answered = 0;
    for (int i = 0; i < 5; ++i) {
        Sender newcomer(port);
        newcomer.send("POST /v1/vexlo/unpair HTTP/1.1\r\n" + host + "content-length: 0\r\n\r\n");
        answered += newcomer.status() == "HTTP/1.1 401 Unauthorized";
    }
    stop = true;
    drip.join();
    EXPECT_EQ(answered, 5);
    // The Core exits within its shutdown limit while the drips are still open: a body still
    // coming in holds no handler's work.
    EXPECT_EQ(core.stop(), 0);
    drips.clear();
}

} // namespace

} // namespace vexlo_hostile_test
