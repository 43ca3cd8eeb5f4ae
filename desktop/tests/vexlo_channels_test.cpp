// The sibling channels of the real Core (the Core harness with --vexlo allow) against the sibling
// test program, each a real process with the test's own per-user folders: the sibling list with
// its verbs, the channels' refusals, a library track with a real WAV handed to a sibling that is
// launched on demand and checks the file, kept as pending while the sibling is busy and
// retried, a slow hand-off cancelled from its progress events, pairings listed, revoked and a
// caller forgiven; and a Core killed at every step of a hand-off, whose next start hands the
// track over again with nothing left pending.
#include "real_core.hpp"

#include "quarn_process/launch.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/secrets/secret_service.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include "ws_client.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "vexlo_protocol/loopback_http.hpp"
#include "vexlo_protocol/outbox.hpp"
#include "vexlo_protocol/token.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace vexlo_channels_test {
namespace {

namespace fs = std::filesystem;
using quarn_json::Value;
using quarn_test::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kQuarn = "com.vexlovexlo.quarn";
constexpr std::string_view kTrack = "01hf7yat00aaaaaaaa00000001";
const std::string kSibling = VEXLO_TEST_SIBLING;

// Half a second of a 440 Hz tone, 16-bit mono at 44.1 kHz.
std::string tone_wav() {
    const std::uint32_t rate = 44100, frames = rate / 2, data = frames * 2;
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
    return out;
}

// The library of the profile: one take whose audio is the tone.
std::string seed_library(const fs::path& profile) {
    const fs::path folder = profile / "tracks" / std::string(kTrack);
    fs::create_directories(folder);
    const std::string wav = tone_wav();
    std::ofstream(folder / "audio.wav", std::ios::binary) << wav;
    quarn_json::Object track{{"id", std::string(kTrack)},
                             {"createdAt", 1'700'000'000'000},
                             {"updatedAt", 1'700'000'000'000},
                             {"name", "Night drive"},
                             {"prompt", "warm synthwave"},
                             {"filePath", (folder / "audio.wav").native()},
                             {"format", "wav"},
                             {"rating", 0},
                             {"tags", quarn_json::Array{}}};
    quarn_json::Object doc{{"version", 1},
                           {"tracks", quarn_json::Array{Value(std::move(track))}},
                           {"folders", quarn_json::Array{}},
                           {"prompts", quarn_json::Array{}}};
    std::ofstream(profile / "tracks" / "library.json") << quarn_json::to_string(Value(doc));
    return quarn_contract::digest::sha256_hex(wav);
}

using quarn_desktop_test::OutputDrain;

struct Reply {
    bool ok = false;
    Value data;
    std::string error;
};

// The harness on one profile: its Core's address and token, channel calls over HTTP with the
// shell token, and its event stream read on a thread of its own.
class Harness {
public:
    Harness(const fs::path& dir, const fs::path& profile) {
        auto launched = quarn_desktop_test::launch_harness(
            {"--dist", (dir / "dist").native(), "--profile", profile.native(), "--vexlo", "allow",
             "--vexlo-questions", (dir / "questions.txt").native()});
        if (!launched) return;
        child_.emplace(std::move(*launched));
        drain_.emplace(child_->out.release());
        quarn_test::eventually([&] { return address(); }, 60s);
    }

    bool up() const { return port_ != 0; }
    pid_t pid() const { return child_ ? child_->process->pid() : -1; }

    Reply call(const std::string& channel, quarn_json::Array args = {}) const {
        auto sent = vexlo_protocol::loopback_http::post(
            port_, "/v1/ipc/" + channel,
            {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}},
            quarn_json::to_string(Value(std::move(args))), 120s);
        Reply out;
        if (!sent) {
            out.error = "transport: " + sent.error();
            return out;
        }
        auto v = quarn_json::parse(sent->body);
        if (!v || !v->is_object()) {
            out.error = "not JSON: " + sent->body;
            return out;
        }
        const auto& o = v->get_object();
        out.ok = o.contains("ok") && o.at("ok").is_bool() && o.at("ok").get_bool();
        if (const auto* d = o.if_contains("data")) out.data = *d;
        if (const auto* e = o.if_contains("error"); e && e->is_string())
            out.error = std::string(e->get_string());
        return out;
    }

    // Frames of the event stream from now on, kept in arrival order.
    void listen() {
        auto ws = std::make_shared<quarn_core::test::WsClient>(
            port_, quarn_core::test::WsClient::Headers{{"authorization", "Bearer " + token_}});
        ASSERT_TRUE(ws->ok());
        std::thread([ws, events = events_] {
            for (;;) {
                auto frame = ws->read();
                if (!frame) {
                    if (ws->closed_by_server()) return;
                    // A quiet stream times the read out; the Core going away ends it.
                    if (!events->open.load()) return;
                    continue;
                }
                auto v = quarn_json::parse(*frame);
                if (!v || !v->is_object()) continue;
                std::lock_guard lock(events->mutex);
                events->frames.push_back(std::move(*v));
            }
        }).detach();
    }

    // The payloads of events on `channel` so far.
    std::vector<Value> events(std::string_view channel) const {
        std::vector<Value> out;
        std::lock_guard lock(events_->mutex);
        for (const auto& f : events_->frames)
            if (f.at("channel").as_string() == channel) out.push_back(f.at("payload"));
        return out;
    }

    // Closing its standard input stops the harness the way the program exits.
    int stop() {
        events_->open = false;
        if (!child_) return -1;
        child_->in = quarn_storage::UniqueFd();
        auto reaped = child_->process->reap();
        child_.reset();
        if (!reaped) return -1;
        if (WIFSIGNALED(*reaped)) return 128 + WTERMSIG(*reaped); // as a shell reports it
        return WIFEXITED(*reaped) ? WEXITSTATUS(*reaped) : -1;
    }

    // As a crash would end it: nothing is shut down.
    void kill() {
        events_->open = false;
        if (!child_) return;
        child_->process->kill();
        (void)child_->process->reap();
        child_.reset();
    }

    ~Harness() {
        if (child_) kill();
    }

private:
    bool address() {
        std::istringstream lines(drain_->text());
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.starts_with("{\"core\":")) continue;
            auto v = quarn_json::parse(line);
            if (!v) return false;
            const std::string url(v->at("core").as_string());
            port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
            token_ = std::string(v->at("token").as_string());
            return true;
        }
        return false;
    }

    struct Events {
        std::mutex mutex;
        std::vector<Value> frames;
        std::atomic<bool> open{true};
    };
    std::optional<quarn_process::Launched> child_;
    std::optional<OutputDrain> drain_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// A sibling that serves until the test ends: started by the test, or found through its advert
// when the Core launched it on demand.
void end_sibling(const fs::path& run_root, const std::string& id) {
    auto advert = quarn_json::parse(quarn_test::read_file(run_root / "vexlo" / (id + ".json")));
    if (!advert || !advert->is_object()) return;
    const auto pid = static_cast<pid_t>(advert->at("pid").to_number<std::int64_t>());
    if (pid > 1) ::kill(pid, SIGKILL);
}

// The secret store behind the Core's sibling tokens is the session's Secret Service.
bool secret_service() {
    const char* real = std::getenv("QUARN_TEST_SECRET_SERVICE");
    return real && std::string_view(real) == "real";
}

struct World {
    TempDir dir;
    fs::path profile = dir / "profile";
    fs::path run_root = dir / "run";
    fs::path log = dir / "sibling.log";
    std::string sha;
    World() {
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run_root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ::setenv("QUARN_VEXLO_REGISTER", "1", 1);
        // The Core keeps its token for a sibling in the session's Secret Service, which every
        // case of this process shares: the one an earlier case paired for goes, so that each
        // case starts unpaired whatever ran before it.
        if (secret_service()) {
            const quarn_storage::secrets::SecretServiceStore keyring{std::string(kQuarn)};
            (void)keyring.remove(
                vexlo_protocol::pair::outbox::Outbox::secret_name("com.example.sibling"));
        }
        fs::create_directories(dir / "dist");
        std::ofstream(dir / "dist" / "index.html") << "<!doctype html><title>t</title>";
        sha = seed_library(profile);
    }
    // Empty while the sibling has written nothing.
    std::string log_text() const {
        return quarn_storage::read_whole_file(log).value_or(std::string());
    }
    bool advert(std::string_view id) const {
        return fs::exists(run_root / "vexlo" / (std::string(id) + ".json"));
    }
};

Value arg(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    quarn_json::Object o;
    for (const auto& [k, v] : members)
        o.emplace(k, std::string(v));
    return Value(std::move(o));
}

const Value* find_sibling(const Value& list, std::string_view id) {
    for (const auto& s : list.as_array())
        if (s.at("id").as_string() == id) return &s;
    return nullptr;
}

TEST(VexloChannels, ListHandOffRetryCancelAndPairingsThroughTheRealCore) {
    if (!secret_service()) GTEST_SKIP() << "the Core's sibling tokens need a Secret Service";
    World w;
    // A launch on demand starts the registered program without arguments: it reads these.
    const std::string serve =
        "serve --id com.example.sibling --locked-first 1 --check-wav 1 --log " + w.log.native();
    ::setenv("VEXLO_TEST_SIBLING", serve.c_str(), 1);
    Harness core(w.dir.path(), w.profile);
    ASSERT_TRUE(core.up());
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
    core.listen();

    // Nothing registered yet; the link has started, so its pairings are listed.
    auto listed = core.call("vexlo:siblings");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.data, Value(quarn_json::Array{}));
    auto pairs = core.call("vexlo:pairs");
    ASSERT_TRUE(pairs.ok) << pairs.error;
    EXPECT_EQ(pairs.data, Value(quarn_json::Array{}));

    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.sibling"}).status, 0);
    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.deaf", "--track-open-v", "0"})
                  .status,
              0);
    listed = core.call("vexlo:siblings");
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.data.as_array().size(), 2u);
    const Value* sib = find_sibling(listed.data, "com.example.sibling");
    ASSERT_TRUE(sib);
    EXPECT_EQ(quarn_json::to_string(*sib),
              R"({"id":"com.example.sibling","name":"Sib","version":"1.0.0","publisher":"Test",)"
              R"("running":false,"paired":false,"sendVerbs":["track.open"],)"
              R"("offers":[{"verb":"analysis.result","v":1}],)"
              R"("accepts":[{"verb":"track.open","v":1,"formats":["wav"]}]})");
    // A sibling that accepts nothing this application sends.
    const Value* newer = find_sibling(listed.data, "com.example.deaf");
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->at("sendVerbs"), Value(quarn_json::Array{}));

    // Refusals, argument first where the channel has one.
    const struct {
        std::string channel;
        quarn_json::Array args;
        std::string error;
    } refusals[] = {
        {"vexlo:open-track", {}, "bad_args: siblingId is required"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.sibling"}})},
         "bad_args: trackId is required"},
        {"vexlo:retry", {Value(7)}, "bad_args: handoffId is required"},
        {"vexlo:revoke", {}, "bad_args: pairId is required"},
        {"vexlo:revoke",
         {Value(quarn_json::Object{{"pairId", 1}})},
         "bad_args: pairId is required"},
        {"vexlo:forgive", {}, "bad_args: callerId is required"},
        {"vexlo:cancel", {}, "bad_args: handoffId is required"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.nobody"}, {"trackId", kTrack}})},
         "not_installed: com.example.nobody is not installed"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.deaf"}, {"trackId", kTrack}})},
         "not_accepted: com.example.deaf does not accept track.open v1 from this app"},
        {"vexlo:open-track",
         {arg({{"siblingId", "com.example.sibling"}, {"trackId", "01HF7YAT00AAAAAAAA00000001"}})},
         "no_track: no such track: 01HF7YAT00AAAAAAAA00000001: \"not in the library\""},
        {"vexlo:retry",
         {arg({{"handoffId", "0f8fad5b-d9cb-469f-a165-70867728950e"}})},
         "not_pending: no pending handoff 0f8fad5b-d9cb-469f-a165-70867728950e (it expired or "
         "was never kept)"},
    };
    for (const auto& r : refusals) {
        auto got = core.call(r.channel, r.args);
        EXPECT_FALSE(got.ok) << r.channel;
        EXPECT_EQ(got.error, r.error) << r.channel;
    }
    EXPECT_FALSE(w.advert("com.example.sibling")) << "a refused hand-off launched the sibling";

    // The sibling is not running: launched, paired after the user's yes, and busy at first.
    auto busy = core.call("vexlo:open-track",
                          {arg({{"siblingId", "com.example.sibling"}, {"trackId", kTrack}})});
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.error, "resource_locked: com.example.sibling refused: resource_locked: busy");
    EXPECT_NE(quarn_test::read_file(w.dir / "questions.txt").find("Sib 1.0.0"), std::string::npos);
    auto kept = core.call("vexlo:pending");
    ASSERT_TRUE(kept.ok) << kept.error;
    ASSERT_EQ(kept.data.as_array().size(), 1u);
    const auto& entry = kept.data.as_array()[0];
    const std::string handoff(entry.at("handoffId").as_string());
    EXPECT_EQ(entry.at("siblingId").as_string(), "com.example.sibling");
    EXPECT_EQ(entry.at("verb").as_string(), "track.open");
    EXPECT_EQ(entry.at("reason").as_string(), "resource_locked");
    const auto left = entry.at("expiresInMs").to_number<std::uint64_t>();
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, 600'000u);

    // Retried with its own id: the sibling takes the very file and its digest checks.
    auto taken = core.call("vexlo:retry", {arg({{"handoffId", handoff}})});
    ASSERT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(quarn_json::to_string(taken.data),
              R"({"handoffId":")" + handoff + R"(","state":"queued","replayed":false})");
    EXPECT_NE(w.log_text().find("checked " + handoff + " " + w.sha), std::string::npos)
        << w.log_text();
    kept = core.call("vexlo:pending");
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.data, Value(quarn_json::Array{}));
    listed = core.call("vexlo:siblings");
    ASSERT_TRUE(listed.ok);
    EXPECT_TRUE(find_sibling(listed.data, "com.example.sibling")->at("running").as_bool());

    // Its progress: the steps in order, repeats of one step at least 100 ms apart, then the end.
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return core.events("vexlo:handoff-progress").size() >= 2; }, 10s));
    std::vector<std::string> steps;
    std::map<std::string, std::uint64_t> last_at;
    for (const auto& e : core.events("vexlo:handoff-progress")) {
        if (e.at("handoffId").as_string() != handoff) continue;
        const std::string step(e.at("step").as_string());
        const auto at = e.at("elapsedMs").to_number<std::uint64_t>();
        if (!steps.empty() && steps.back() == step && last_at.count(step)) {
            EXPECT_GE(at - last_at[step], 100u) << step;
        }
        last_at[step] = at;
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), "finding");
    EXPECT_NE(std::find(steps.begin(), steps.end(), "starting"), steps.end());
    EXPECT_NE(std::find(steps.begin(), steps.end(), "pairing"), steps.end());
    EXPECT_EQ(steps.back(), "delivered");
    std::size_t pending_events = 0;
    for (const auto& e : core.events("vexlo:handoff-pending"))
        if (e.at("handoffId").as_string() == handoff) ++pending_events;
    EXPECT_EQ(pending_events, 1u);

    // A slow sibling: the hand-off is cancelled while its verb is on the wire.
    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.slow"}).status, 0);
    quarn_process::Spec slow_spec;
    slow_spec.program = kSibling;
    slow_spec.args = {"serve", "--id", "com.example.slow", "--answer-after-ms", "60000"};
    auto slow = quarn_process::launch(slow_spec);
    ASSERT_TRUE(slow);
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert("com.example.slow"); }, 30s));
    auto sending = std::async(std::launch::async, [&] {
        return core.call("vexlo:open-track",
                         {arg({{"siblingId", "com.example.slow"}, {"trackId", kTrack}})});
    });
    std::string slow_id;
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            for (const auto& e : core.events("vexlo:handoff-progress"))
                if (e.at("siblingId").as_string() == "com.example.slow" &&
                    e.at("step").as_string() == "sending")
                    slow_id = std::string(e.at("handoffId").as_string());
            return !slow_id.empty();
        },
        30s));
    auto cancelled = core.call("vexlo:cancel", {arg({{"handoffId", slow_id}})});
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_EQ(cancelled.data, Value(quarn_json::Object{{"cancelled", true}}));
    auto answer = sending.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "cancelled: the hand-off to com.example.slow was cancelled");
    kept = core.call("vexlo:pending");
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.data, Value(quarn_json::Array{}));
    cancelled = core.call("vexlo:cancel", {arg({{"handoffId", slow_id}})});
    ASSERT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.data, Value(quarn_json::Object{{"cancelled", false}}));
    slow->process->kill_and_reap();

    // The sibling pairs with Quarn and stays paired: listed, revoked once, then gone.
    auto paired = child::run({kSibling, "pair", "--id", "com.example.sibling", "--target",
                              std::string(kQuarn), "--stay", "1"});
    ASSERT_EQ(paired.status, 0) << paired.output;
    pairs = core.call("vexlo:pairs");
    ASSERT_TRUE(pairs.ok) << pairs.error;
    ASSERT_EQ(pairs.data.as_array().size(), 1u);
    const auto& row = pairs.data.as_array()[0];
    EXPECT_EQ(row.at("callerId").as_string(), "com.example.sibling");
    EXPECT_EQ(row.at("callerName").as_string(), "Sib");
    EXPECT_FALSE(row.at("revoked").as_bool());
    EXPECT_FALSE(row.as_object().contains("tokenSha256"));
    listed = core.call("vexlo:siblings");
    EXPECT_TRUE(find_sibling(listed.data, "com.example.sibling")->at("paired").as_bool());
    const std::string pair_id(row.at("pairId").as_string());
    EXPECT_EQ(core.call("vexlo:revoke", {arg({{"pairId", pair_id}})}).data,
              Value(quarn_json::Object{{"revoked", true}}));
    EXPECT_EQ(core.call("vexlo:revoke", {arg({{"pairId", pair_id}})}).data,
              Value(quarn_json::Object{{"revoked", false}}));
    listed = core.call("vexlo:siblings");
    EXPECT_FALSE(find_sibling(listed.data, "com.example.sibling")->at("paired").as_bool());
    EXPECT_TRUE(core.call("vexlo:pairs").data.as_array()[0].at("revoked").as_bool());
    EXPECT_EQ(core.call("vexlo:forgive", {arg({{"callerId", "com.example.never"}})}).data,
              Value(quarn_json::Object{{"forgiven", true}}));

    end_sibling(w.run_root, "com.example.sibling");
    EXPECT_EQ(core.stop(), 0);
}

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
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::close(fd), fd = -1;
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

// The Core is killed at each step of one hand-off in turn, from before its first step to after
// the sibling has answered; each next start on the same profile begins with an empty pending
// table and hands the same track over, which the sibling checks.
TEST(VexloHandoffKill, SenderKilledAtEachStepIsRecoveredAtTheNextStart) {
    if (!secret_service()) GTEST_SKIP() << "the Core's sibling tokens need a Secret Service";
    World w;
    ASSERT_EQ(child::run({kSibling, "register", "--id", "com.example.sibling"}).status, 0);
    quarn_process::Spec spec;
    spec.program = kSibling;
    spec.args = {"serve", "--id",  "com.example.sibling", "--answer-after-ms", "300", "--check-wav",
                 "1",     "--log", w.log.native()};
    auto sibling = quarn_process::launch(spec);
    ASSERT_TRUE(sibling);
    ASSERT_TRUE(quarn_test::eventually([&] { return w.advert("com.example.sibling"); }, 30s));
    {
        Harness first(w.dir.path(), w.profile);
        ASSERT_TRUE(first.up());
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
        auto paired = child::run({kSibling, "pair", "--id", "com.example.sibling", "--target",
                                  std::string(kQuarn), "--stay", "1"});
        ASSERT_EQ(paired.status, 0) << paired.output;
        EXPECT_EQ(first.stop(), 0);
    }
    const auto open = [&](const Harness& core) {
        return core.call("vexlo:open-track",
                         {arg({{"siblingId", "com.example.sibling"}, {"trackId", kTrack}})});
    };
    const auto checked = [&] {
        std::size_t n = 0;
        std::istringstream lines(w.log_text());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("checked ") && line.ends_with(" " + w.sha)) ++n;
        return n;
    };
    const auto arrived = [&] {
        std::size_t n = 0;
        std::istringstream lines(w.log_text());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("/v1/vexlo/verb/track.open ")) ++n;
        return n;
    };

    // Each point is a state of the hand-off that the test waits for before the kill.
    const std::vector<std::string> points = {"called",  "finding", "pairing",
                                             "sending", "arrived", "answered"};
    for (const auto& point : points) {
        SCOPED_TRACE(point);
        Harness core(w.dir.path(), w.profile);
        ASSERT_TRUE(core.up());
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
        core.listen();
        const auto arrived_before = arrived();
        const auto checked_before = checked();
        auto call = std::async(std::launch::async, [&] { return open(core); });
        const auto stepped = [&](std::string_view step) {
            for (const auto& e : core.events("vexlo:handoff-progress"))
                if (e.at("step").as_string() == step) return true;
            return false;
        };
        bool reached = true;
        if (point == "finding" || point == "sending")
            reached = quarn_test::eventually([&] { return stepped(point); }, 30s);
        else if (point == "pairing")
            // Only the first start pairs; later ones hold the sibling's token already.
            reached = quarn_test::eventually(
                [&] { return stepped("pairing") || stepped("sending"); }, 30s);
        else if (point == "arrived")
            reached = quarn_test::eventually([&] { return arrived() > arrived_before; }, 30s);
        else if (point == "answered")
            reached = quarn_test::eventually([&] { return checked() > checked_before; }, 30s);
        EXPECT_TRUE(reached);
        core.kill();
        (void)call.get();

        // The next start: the killed Core's advert is replaced, nothing is left pending, and
        // the same track is handed over and checked.
        Harness next(w.dir.path(), w.profile);
        ASSERT_TRUE(next.up());
        ASSERT_TRUE(quarn_test::eventually([&] { return w.advert(kQuarn); }, 60s));
        auto kept = next.call("vexlo:pending");
        ASSERT_TRUE(kept.ok) << kept.error;
        EXPECT_EQ(kept.data, Value(quarn_json::Array{}));
        // The killed Core's advert is still there until the new one's boot replaces it and
        // turns its siblings on: until then a hand-off is refused as not enabled, and sent none.
        auto delivered = open(next);
        ASSERT_TRUE(quarn_test::eventually(
            [&] {
                if (delivered.ok || !delivered.error.starts_with("disabled:")) return true;
                delivered = open(next);
                return false;
            },
            60s));
        ASSERT_TRUE(delivered.ok) << delivered.error;
        EXPECT_EQ(delivered.data.at("state").as_string(), "queued");
        // A verb the killed Core had on the wire may still be answered meanwhile: this one is
        // known by its id.
        const std::string id(delivered.data.at("handoffId").as_string());
        EXPECT_NE(w.log_text().find("checked " + id + " " + w.sha), std::string::npos);
        auto listed = next.call("vexlo:siblings");
        ASSERT_TRUE(listed.ok) << listed.error;
        EXPECT_TRUE(find_sibling(listed.data, "com.example.sibling")->at("running").as_bool());
        // The sibling's own pairing with Quarn outlived every kill.
        auto pairs = next.call("vexlo:pairs");
        ASSERT_TRUE(pairs.ok) << pairs.error;
        ASSERT_EQ(pairs.data.as_array().size(), 1u);
        EXPECT_FALSE(pairs.data.as_array()[0].at("revoked").as_bool());
        EXPECT_EQ(next.stop(), 0);
    }
    sibling->process->kill_and_reap();
}

} // namespace
} // namespace vexlo_channels_test
