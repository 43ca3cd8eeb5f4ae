// The outbox against a second real program: launched on demand from its manifest's launch path,
// found once its advert is up, paired and sent a track hand-off; a late advert runs into the
// ready time-out; a killed sibling's advert is found stale and removed.
#include "vexlo_protocol/outbox.hpp"
#include "vexlo_protocol/scan.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_process/gone.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace sibling_process_test {
namespace {

namespace fs = std::filesystem;
using namespace vexlo_protocol;
using namespace vexlo_protocol::pair;
using quarn_test::TempDir;

class MemoryTokens final : public store::TokenStore {
public:
    std::map<std::string, std::string, std::less<>> entries;
    std::expected<std::optional<std::string>, std::string> get(std::string_view n) override {
        auto it = entries.find(n);
        return it == entries.end() ? std::optional<std::string>() : std::optional(it->second);
    }
    std::expected<void, std::string> set(std::string_view n, std::string_view v) override {
        entries.insert_or_assign(std::string(n), std::string(v));
        return {};
    }
    std::expected<void, std::string> remove(std::string_view n) override {
        entries.erase(std::string(n));
        return {};
    }
};

class Yes final : public launch::PairConfirm {
public:
    boost::asio::awaitable<bool> confirm(manifest::VexloPlugin) override { co_return true; }
};

struct Env {
    TempDir dir;
    siblings::roots::VexloRoots roots;
    Env() {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
        roots = *siblings::roots::VexloRoots::for_user();
    }
    ~Env() {
        // Whatever sibling the test started is ended by its process id, from its advert: the one
        // that runs with this test's folders.
        for (std::string id : {"com.example.sibling"}) {
            auto read = siblings::advert::read_advert(roots, id);
            if (read && *read)
                if (auto* v = std::get_if<manifest::error::Valid<manifest::run::VexloRun>>(&**read))
                    quarn_test::kill_if_carrying(static_cast<pid_t>(v->record.pid),
                                                 "XDG_RUNTIME_DIR=" + (dir / "run").string());
        }
    }
    void register_sibling(int ready_timeout_ms = 5000) {
        manifest::VexloPlugin m;
        m.schema = "vexlo-plugin/1";
        m.id = "com.example.sibling";
        m.name = "Sib";
        m.version = "1.0.0";
        m.api_version = 1;
        m.core_api = "v1";
        m.icon.png = "icon.png";
        m.launch.path = VEXLO_TEST_SIBLING;
        m.launch.single_instance = true;
        m.launch.ready_timeout_ms = static_cast<std::uint32_t>(ready_timeout_ms);
        m.ipc = {"http-loopback", "/v1/vexlo"};
        m.verbs.offers = {{"analysis.result", 1}};
        m.verbs.accepts = {{"track.open", 1, {}, {}, {}}};
        ASSERT_TRUE(siblings::registry::ensure_registered(roots, m, {}));
    }
    std::unique_ptr<outbox::Outbox> outbox() {
        manifest::VexloPlugin own;
        own.schema = "vexlo-plugin/1";
        own.id = "com.example.host";
        own.name = "Host";
        own.version = "1.0.0";
        own.verbs.offers = {{"track.open", 1}};
        own.verbs.accepts = {{"analysis.result", 1, {}, {}, {}}};
        return std::make_unique<outbox::Outbox>(
            roots, own, std::make_shared<launch::SpawnLauncher>(), std::make_shared<Yes>(),
            std::make_shared<MemoryTokens>(), std::make_shared<correlate::Correlations>());
    }
};

std::expected<outbox::Delivered, outbox::SendError> send(outbox::Outbox& box, handoff::Handoff h) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(
        io, box.send("com.example.sibling", std::move(h), outbox::SendWatch{}),
        boost::asio::use_future);
    io.run();
    return f.get();
}

handoff::Handoff track(const fs::path& wav) {
    handoff::TrackAsset asset{"track", "quarn:track:t1", "Song", "wav", fs::file_size(wav),
                              0.5,     std::nullopt};
    return handoff::Handoff::track_open(asset, wav, true);
}

fs::path write_wav(const fs::path& p) {
    // 0.5 s of 8 kHz 16-bit mono silence.
    quarn_test::write_file(p, quarn_test::wav::file({quarn_test::wav::kPcm, 1, 8000, 16},
                                                    std::string(4000 * 2, '\0')));
    return p;
}

TEST(SiblingProcess, LaunchedOnDemandPairedAndSentATrack) {
    Env env;
    env.register_sibling();
    const auto log = env.dir / "sibling.log";
    ::setenv("VEXLO_TEST_SIBLING",
             ("serve --id com.example.sibling --ready-after-ms 300 --log " + log.native()).c_str(),
             1);
    auto box = env.outbox();
    const auto wav = write_wav(env.dir / "song.wav");
    auto h = track(wav);
    auto sent = send(*box, h);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->state, "queued");
    EXPECT_EQ(sent->handoff_id, h.handoff_id);
    std::ifstream in(log);
    std::string pair_line, verb_line;
    std::getline(in, pair_line);
    std::getline(in, verb_line);
    EXPECT_TRUE(pair_line.starts_with("/v1/vexlo/pair ")) << pair_line;
    ASSERT_TRUE(verb_line.starts_with("/v1/vexlo/verb/track.open ")) << verb_line;
    auto body = quarn_json::parse(verb_line.substr(verb_line.find(' ') + 1));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->at("source").at("path").as_string(), wav.native());
    EXPECT_EQ(body->at("asset").at("sizeBytes").as_uint64(), fs::file_size(wav));

    // Killed mid-way: its advert stays behind until discovery finds the process gone.
    auto found = siblings::scan::rescan(env.roots, "com.example.host");
    ASSERT_EQ(found.size(), 1u);
    auto* live = std::get_if<siblings::scan::Live>(&found[0].verdict);
    ASSERT_TRUE(live);
    ::kill(static_cast<pid_t>(live->advert.pid), SIGKILL);
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return !quarn_process::alive(static_cast<pid_t>(live->advert.pid)); }));
    EXPECT_TRUE(fs::exists(env.roots.run / "com.example.sibling.json"));
    EXPECT_TRUE(std::holds_alternative<siblings::scan::Stale>(
        siblings::scan::rescan(env.roots, "com.example.host")[0].verdict));
    EXPECT_FALSE(fs::exists(env.roots.run / "com.example.sibling.json"));
}

TEST(SiblingProcess, AnAdvertLaterThanTheReadyTimeOutIsNotWaitedFor) {
    Env env;
    env.register_sibling(1000);
    ::setenv("VEXLO_TEST_SIBLING", "serve --id com.example.sibling --ready-after-ms 4000", 1);
    auto box = env.outbox();
    const auto wav = write_wav(env.dir / "song.wav");
    const auto start = std::chrono::steady_clock::now();
    auto sent = send(*box, track(wav));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Sib did not start");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The late sibling is still there and advertises in the end: the next send finds it.
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return fs::exists(env.roots.run / "com.example.sibling.json"); },
        std::chrono::seconds(30)));
    auto again = send(*box, track(wav));
    EXPECT_TRUE(again) << again.error().message();
}

} // namespace
} // namespace sibling_process_test
