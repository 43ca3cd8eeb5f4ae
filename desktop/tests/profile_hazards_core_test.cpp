// The program's Core (the Core harness, a child process) on a profile where a file it reads is no
// regular document: a named pipe that no one ever writes, or a link to an endless device. The
// start completes, the calls that read the file answer at once (with the store's own answer for a
// file it cannot read) and the Core's memory stays where it was; and the Core ends within a few
// seconds of SIGTERM, also while one of its threads is held.
#include "library_seed.hpp"
#include "real_core.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace profile_hazards_core_test {
namespace {

namespace fs = std::filesystem;
using quarn_json::Value;
using namespace std::chrono_literals;

// Only a fault reaches it: a start, a call or an exit held by a pipe never ends at all.
constexpr auto kBound = 60s;
constexpr std::string_view kTrack = "01hf7yat00aaaaaaaa00000001";

void pipe_at(const fs::path& file) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

// The harness over a profile, its standard error as given; up once it has printed its address
// line within the bound.
class Harness {
public:
    Harness(const fs::path& dir, const fs::path& profile,
            quarn_process::Stdio err = quarn_process::Stdio::inherit(),
            std::vector<std::string> extra = {}) {
        fs::create_directories(dir / "dist");
        quarn_test::write_file(dir / "dist" / "index.html", "<!doctype html>");
        std::vector<std::string> args{"--dist", (dir / "dist").native(), "--profile",
                                      profile.native()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto launched = quarn_desktop_test::launch_harness(std::move(args), {}, err);
        if (!launched) return;
        process_ = launched->process;
        in_ = std::move(launched->in);
        out_.emplace(launched->out.release());
        std::string line;
        const bool printed = quarn_test::eventually(
            [&] {
                const std::string text = out_->text();
                for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
                     at = end + 1) {
                    line = text.substr(at, end - at);
                    if (line.starts_with("{") && line.find("\"token\"") != std::string::npos)
                        return true;
                }
                return !alive();
            },
            kBound);
        auto parsed = quarn_json::parse(line);
        if (!printed || !parsed || !parsed->is_object() || !parsed->as_object().contains("token"))
            return;
        url_ = std::string(parsed->at("core").as_string());
        token_ = std::string(parsed->at("token").as_string());
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    ~Harness() {
        in_ = quarn_storage::UniqueFd();
        if (process_) process_->kill_and_reap();
    }

    bool up() const { return !token_.empty(); }
    pid_t pid() const { return process_->pid(); }

    // One call over the Core's own route, answered within the bound; none when the Core holds it
    // (the harness is then killed, which ends the call).
    std::optional<Value> call(const std::string& channel, const std::string& args = "[]") {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto reply = answer->get_future();
        std::thread([answer, url = url_, token = token_, channel, args] {
            try {
                answer->set_value(quarn_desktop_test::call_channel(url, token, channel, args));
            } catch (...) {
                answer->set_value("no reply");
            }
        }).detach();
        if (reply.wait_for(kBound) != std::future_status::ready) {
            process_->kill();
            return std::nullopt;
        }
        auto parsed = quarn_json::parse(reply.get());
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }

    struct Ended {
        std::chrono::milliseconds after;
        int status;
    };
    // SIGTERM, then how long the process took to end and its wait status; none when it still
    // runs at the bound (it is killed then).
    std::optional<Ended> terminate() {
        const auto asked = std::chrono::steady_clock::now();
        process_->signal(SIGTERM);
        pollfd ended{process_->pidfd(), POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(kBound / 1ms)) != 1) return std::nullopt;
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        auto status = process_->reap();
        if (!status) return std::nullopt;
        return Ended{after, *status};
    }

    std::string output() const { return out_ ? out_->text() : std::string(); }

private:
    bool alive() const {
        pollfd ended{process_->pidfd(), POLLIN, 0};
        return ::poll(&ended, 1, 0) == 0;
    }

    std::shared_ptr<quarn_process::Process> process_;
    quarn_storage::UniqueFd in_;
    std::optional<quarn_desktop_test::OutputDrain> out_;
    std::string url_, token_;
};

// A place in the profile where the Core reads a document, with something else put there, and the
// call that reads it with what it must answer.
struct Hazard {
    const char* name;
    std::function<void(const fs::path& profile)> plant;
    const char* channel;
    std::string args;
    std::function<void(const Value& reply)> check;
};

void answers(const Value& reply, std::string_view text) {
    EXPECT_EQ(quarn_json::to_string(reply), text);
}

// The Core over a profile (made by `prepare`, then the hazard planted) starts within the bound,
// answers the hazard's call as it must, twice (nothing the first call left behind holds the
// second), and ends on SIGTERM in its orderly way.
void holds_up(const Hazard& hazard, const std::function<void(const fs::path&)>& prepare = {},
              std::vector<std::string> extra = {}) {
    quarn_test::TempDir dir;
    const fs::path profile = dir.path() / "profile";
    fs::create_directories(profile / "pairing");
    if (prepare) prepare(profile);
    hazard.plant(profile);
    Harness core(dir.path(), profile, quarn_process::Stdio::inherit(), std::move(extra));
    ASSERT_TRUE(core.up()) << "the Core did not start within the bound";
    for (int round = 0; round < 2; ++round) {
        auto reply = core.call(hazard.channel, hazard.args);
        ASSERT_TRUE(reply) << hazard.channel << " was not answered within the bound";
        hazard.check(*reply);
    }
    const auto ended = core.terminate();
    ASSERT_TRUE(ended) << "the Core still ran " << kBound.count() << " s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0)
        << "status " << ended->status;
}

// No settings are in the storage location's file: it is set aside, and the data stay where they
// are by default.
void set_aside_with_the_default(const Value& r) {
    ASSERT_TRUE(r.at("ok").as_bool()) << quarn_json::to_string(r);
    const auto& recovered = r.at("data").at("settingsRecovered");
    EXPECT_TRUE(recovered.at("corruptFile").as_string().starts_with("storage-location.json."));
    EXPECT_TRUE(recovered.at("previousDataPath").is_null());
    EXPECT_EQ(r.at("data").at("dataPath"), r.at("data").at("defaultPath"));
}

TEST(ProfileHazardsRealCore, ThePlacesOfDocumentsHoldPipesAndDevicesWithoutHolding) {
    const Hazard hazards[] = {
        {"storage-location.json, a pipe",
         [](const fs::path& p) { pipe_at(p / "storage-location.json"); }, "storage:location", "[]",
         set_aside_with_the_default},
        {"storage-location.json, a folder",
         [](const fs::path& p) { fs::create_directories(p / "storage-location.json" / "inner"); },
         "storage:location", "[]", set_aside_with_the_default},
        {"storage-location.json, a socket",
         [](const fs::path& p) { quarn_test::socket_file(p / "storage-location.json"); },
         "storage:location", "[]", set_aside_with_the_default},
        // The record that tells of the settings set aside is no file either: both go aside.
        {"storage-location.json and its record, both pipes",
         [](const fs::path& p) {
             pipe_at(p / "storage-location.json");
             pipe_at(p / "storage-location.recovered.json");
         },
         "storage:location", "[]", set_aside_with_the_default},
        {"storage-location.json and its record, both folders",
         [](const fs::path& p) {
             fs::create_directories(p / "storage-location.json" / "inner");
             fs::create_directories(p / "storage-location.recovered.json" / "inner");
         },
         "storage:location", "[]", set_aside_with_the_default},
        {"agent-connections.json, a pipe",
         [](const fs::path& p) { pipe_at(p / "agent-connections.json"); }, "agent:connections",
         "[]", [](const Value& r) { answers(r, R"({"ok":true,"data":{"enabled":false}})"); }},
        {"pairing/lan.json, a pipe", [](const fs::path& p) { pipe_at(p / "pairing" / "lan.json"); },
         "agent:connections", "[]",
         // LAN pairing stays off; the Core answers as on any profile.
         [](const Value& r) { answers(r, R"({"ok":true,"data":{"enabled":false}})"); }},
        {"plugins/<id>/current.txt, a pipe",
         [](const fs::path& p) {
             fs::create_directories(p / "plugins" / "vx.other" / "1.0.0");
             pipe_at(p / "plugins" / "vx.other" / "current.txt");
         },
         "plugins:list", "[]",
         [](const Value& r) {
             answers(r, R"({"ok":true,"data":[)"
                        R"({"id":"vx.other","activeVersion":null,"versions":["1.0.0"]},)"
                        R"({"id":"vx.test.proc","activeVersion":"1.0.0","versions":["1.0.0"]}]})");
         }},
        {"adapters/library.json, a pipe",
         [](const fs::path& p) { pipe_at(p / "adapters" / "library.json"); }, "adapters:list", "[]",
         [](const Value& r) {
             answers(r, R"({"ok":false,"error":"adapter library metadata is unavailable"})");
         }},
        {"a track's generation.json, a pipe",
         [](const fs::path& p) {
             quarn_desktop_test::seed_library(
                 p, kTrack, quarn_test::wav::wav16(1, 44100, std::vector<double>(4410)));
             pipe_at(p / "tracks" / std::string(kTrack) / "generation.json");
         },
         "library:detail", "[\"" + std::string(kTrack) + "\"]",
         // No record in it: the take is told as one without a generation record.
         [](const Value& r) {
             ASSERT_TRUE(r.at("ok").as_bool()) << quarn_json::to_string(r);
             EXPECT_EQ(r.at("data").at("provenance").as_string(), "legacy");
             EXPECT_EQ(r.at("data").at("track").at("name").as_string(), "Night drive");
         }},
        {"tracks/library.json, a pipe",
         [](const fs::path& p) { pipe_at(p / "tracks" / "library.json"); }, "library:list", "[]",
         [](const Value& r) { answers(r, R"({"ok":false,"error":"not a regular file"})"); }},
        {"tracks/library.json, a link to /dev/zero",
         [](const fs::path& p) {
             fs::create_directories(p / "tracks");
             fs::create_symlink("/dev/zero", p / "tracks" / "library.json");
         },
         "library:list", "[]",
         [](const Value& r) { answers(r, R"({"ok":false,"error":"not a regular file"})"); }},
    };
    for (const auto& hazard : hazards) {
        SCOPED_TRACE(hazard.name);
        holds_up(hazard);
    }
}

// With LAN pairing switched on, its own documents: a pipe in place of the paired devices keeps
// LAN pairing off (the Core runs without it, as when its listener cannot start); one in place of
// the listener's certificate does not keep the listener from starting.
TEST(ProfileHazardsRealCore, WithLanPairingOnItsDocumentsHoldPipesWithoutHolding) {
    if (const char* s = std::getenv("QUARN_TEST_SECRET_SERVICE"); !s || std::string(s) != "real")
        GTEST_SKIP() << "needs a Secret Service (scripts/with-secret-service)";
    const Hazard hazards[] = {
        {"pairing/devices.json, a pipe",
         [](const fs::path& p) { pipe_at(p / "pairing" / "devices.json"); }, "agent:connections",
         "[]", [](const Value& r) { answers(r, R"({"ok":true,"data":{"enabled":false}})"); }},
        {"pairing/cert.der, a pipe", [](const fs::path& p) { pipe_at(p / "pairing" / "cert.der"); },
         "pair:devices", "[]", [](const Value& r) { answers(r, R"({"ok":true,"data":[]})"); }},
    };
    const auto lan_on = [](const fs::path& p) {
        quarn_test::write_file(p / "pairing" / "lan.json",
                               R"({"enabled":true,"bind":"127.0.0.1","port":0})");
    };
    for (const auto& hazard : hazards) {
        SCOPED_TRACE(hazard.name);
        holds_up(hazard, lan_on, {"--lan-allow-loopback"});
    }
}

// A library document that reads without end is refused before a byte of it is read: eight calls
// at once cost the Core nothing it did not hold idle.
TEST(ProfileHazardsRealCore, AnEndlessLibraryDocumentTakesNoMemory) {
    quarn_test::TempDir dir;
    const fs::path profile = dir.path() / "profile";
    fs::create_directories(profile / "tracks");
    fs::create_symlink("/dev/zero", profile / "tracks" / "library.json");
    Harness core(dir.path(), profile);
    ASSERT_TRUE(core.up());
    ASSERT_TRUE(core.call("library:list")); // what the first call sets up is counted idle

    quarn_test::AnonPeak memory(core.pid());
    const std::uint64_t idle = memory.restart();
    ASSERT_GT(idle, 0u);
    std::vector<std::optional<Value>> replies(8);
    std::vector<std::thread> callers;
    for (auto& reply : replies)
        callers.emplace_back([&core, &reply] { reply = core.call("library:list"); });
    for (auto& caller : callers)
        caller.join();
    for (const auto& reply : replies) {
        ASSERT_TRUE(reply);
        answers(*reply, R"({"ok":false,"error":"not a regular file"})");
    }
    const std::uint64_t peak = memory.peak();
    EXPECT_FALSE(memory.killed()) << "the Core passed 1 GiB resident";
    constexpr std::uint64_t kAllowed = 16 * 1024; // kB: what eight small replies may cost
    EXPECT_LT(peak - std::min(peak, idle), kAllowed) << "idle " << idle << " kB, peak " << peak;
}

// The stop on SIGTERM: orderly when nothing holds it; cut at the program's grace when a thread is
// held. Here it is held by a real hold: standard error is a pipe its reader no longer empties (a
// supervisor that stopped reading), so the exit's own report blocks the thread that writes it.
TEST(ProfileHazardsRealCore, SigtermEndsTheCoreWhateverHoldsIt) {
    {
        quarn_test::TempDir dir;
        Harness core(dir.path(), dir.path() / "profile");
        ASSERT_TRUE(core.up());
        const auto ended = core.terminate();
        ASSERT_TRUE(ended) << "the Core still ran " << kBound.count() << " s after SIGTERM";
        EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0)
            << "an orderly stop ends with status 0, not " << ended->status;
        std::cerr << "note: an orderly stop took " << ended->after.count() << " ms\n";
    }

    quarn_test::TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const quarn_storage::UniqueFd read_end(ends[0]), write_end(ends[1]);
    // One page of room: the start's few lines fit, and the test fills what is left.
    ASSERT_GT(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
    Harness core(dir.path(), dir.path() / "profile", quarn_process::Stdio::from(write_end.get()));
    ASSERT_TRUE(core.up());
    // A writer of the test's own that never waits (the harness's end stays blocking).
    const std::string self = "/proc/self/fd/" + std::to_string(write_end.get());
    const quarn_storage::UniqueFd filler(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler);
    const std::string block(4096, '.');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    for (char c = '.'; ::write(filler.get(), &c, 1) == 1;) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the pipe is full";

    const auto ended = core.terminate();
    ASSERT_TRUE(ended) << "the Core still ran " << kBound.count() << " s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 128 + SIGTERM)
        << "the held stop is cut by the watch (status " << ended->status << ")";
    std::cerr << "note: the held Core ended " << ended->after.count() << " ms after SIGTERM\n";
}

} // namespace
} // namespace profile_hazards_core_test
