#pragma once
// The world the sibling channel tests run in: the real Core (the Core harness with --vexlo allow)
// with the test's own per-user folders and a seeded library, and the sibling test program.
#include "library_seed.hpp"
#include "real_core.hpp"

#include "quarn_process/launch.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/secrets/secret_service.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_test/wav.hpp"

#include "quarn_core_test/ws_client.hpp"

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

namespace fs = std::filesystem;
using quarn_json::Value;
using quarn_test::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kQuarn = "com.vexlovexlo.quarn";
constexpr std::string_view kTrack = "01hf7yat00aaaaaaaa00000001";
inline const std::string kSibling = VEXLO_TEST_SIBLING;

// Half a second of a 440 Hz tone, 16-bit mono at 44.1 kHz.
inline std::string tone_wav() {
    namespace wav = quarn_test::wav;
    const std::uint32_t rate = 44100;
    return wav::file({wav::kPcm, 1, rate, 16},
                     wav::frames<std::int16_t>(rate / 2, 1, [](std::uint64_t i) {
                         return 8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate);
                     }));
}

// The library of the profile: one take whose audio is the tone.
inline std::string seed_library(const fs::path& profile) {
    const std::string wav = tone_wav();
    quarn_desktop_test::seed_library(profile, kTrack, wav);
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
inline void end_sibling(const fs::path& run_root, const std::string& id) {
    auto advert = quarn_json::parse(quarn_test::read_file(run_root / "vexlo" / (id + ".json")));
    if (!advert || !advert->is_object()) return;
    const auto pid = static_cast<pid_t>(advert->at("pid").to_number<std::int64_t>());
    if (pid > 1) ::kill(pid, SIGKILL);
}

// The secret store behind the Core's sibling tokens is the session's Secret Service.
inline bool secret_service() {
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

inline Value arg(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    quarn_json::Object o;
    for (const auto& [k, v] : members)
        o.emplace(k, std::string(v));
    return Value(std::move(o));
}

inline const Value* find_sibling(const Value& list, std::string_view id) {
    for (const auto& s : list.as_array())
        if (s.at("id").as_string() == id) return &s;
    return nullptr;
}

} // namespace vexlo_channels_test
