// The production Core host inside the real composition: on a fresh profile the engine runtime is
// built, "engine:doctor" asked before the boot answers once the boot has made the generation queue
// ready, the boot gate boots the runtime, which starts the sidecar pack installed in the profile's
// plug-in store, "queue:snapshot" answers the empty queue, and the bounded exit stops it without
// leaving a process behind. A runtime that cannot be built leaves the Core serving.
// Each case runs in a fresh process: the Core log is installed once per process, and the marks
// after the first start go to it.
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/stop.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"
#include "support.hpp"

#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/runtime.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

namespace runtime_host_test {

namespace {

using namespace quarn_desktop_lib::embedded_core;
using quarn_core::test::RawClient;
using quarn_core::test::request_text;
using quarn_desktop_test::eventually;
using quarn_desktop_test::finish;
using quarn_desktop_test::slurp;
using quarn_desktop_test::TempDir;
using quarn_desktop_test::write_file;
namespace fs = std::filesystem;

const std::string kToken(64, 'a');

CoreConfig config_for(const fs::path& profile) {
    CoreConfig c;
    c.profile_dir = profile;
    c.session_token = kToken;
    c.product_name = "Quarn";
    c.app_version = "0.1.0";
    c.node = std::string("this build carries no Node runtime; Node-script sidecars are refused");
    // No host factory: the production host.
    return c;
}

// A processor pack whose executable is the fake sidecar, installed and active.
void install_fake_pack(const fs::path& profile, const std::string& id) {
    const auto version_dir = profile / "plugins" / id / "1.0.0";
    fs::create_directories(version_dir / "bin");
    write_file(
        version_dir / "manifest.json",
        R"({"id":")" + id +
            R"(","name":"Pack","version":"1.0.0","kind":"processor","hostMinVersion":"0.1.0",)"
            R"("platforms":["linux"],"capabilities":[],"assets":[],"license":"MIT",)"
            R"("author":{"name":"A"},"executable":{"bin":"bin/fake"}})");
    fs::create_symlink(QUARN_FAKE_SIDECAR, version_dir / "bin" / "fake");
    write_file(profile / "plugins" / id / "current.txt", "1.0.0\n");
}

// Processes that run in, or name, `dir` (a zombie has neither).
std::vector<int> processes_in(const fs::path& dir) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const auto cwd = fs::read_symlink(e.path() / "cwd", ec).string();
        const std::string cmdline = slurp(e.path() / "cmdline");
        if ((!ec && cwd.starts_with(dir.string())) ||
            cmdline.find(dir.string()) != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

quarn_core::test::HttpReply call(std::uint16_t port, const std::string& channel,
                                 const std::string& args = "[]") {
    RawClient c(port);
    return c.roundtrip(request_text("POST", "/v1/ipc/" + channel,
                                    {{"host", "127.0.0.1:" + std::to_string(port)},
                                     {"authorization", "Bearer " + kToken},
                                     {"content-type", "application/json"}},
                                    args));
}

quarn_core::test::HttpReply doctor(std::uint16_t port) {
    return call(port, "engine:doctor");
}

// The start-up phases the Core log recorded, in order.
std::vector<std::string> logged_phases(const fs::path& profile) {
    std::vector<std::string> out;
    std::istringstream in(slurp(profile / "logs" / "main.log"));
    for (std::string line; std::getline(in, line);) {
        auto v = quarn_json::parse(line);
        if (!v || !v->is_object()) continue;
        const auto& o = v->as_object();
        if (o.contains("msg") && o.at("msg") == "startup phase" && o.contains("phase"))
            out.emplace_back(o.at("phase").as_string());
    }
    return out;
}

std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? -1 : it - v.begin();
}

bool boot_done(const fs::path& profile) {
    return eventually([&] { return index_of(logged_phases(profile), "boot: done") >= 0; },
                      std::chrono::seconds(20));
}

const char* kBegun = "boot: begun (vexlo, sidecars, queue, processors, stems)";

TEST(RuntimeHost, FreshProfileServesTheDoctorBootsThePackAndStopsWithinTheBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto body = [&] {
        const fs::path profile = dir / "Quarn";
        fs::create_directories(profile);
        install_fake_pack(profile, "vx.test.proc");
        const fs::path pack_dir = profile / "plugins" / "vx.test.proc";

        auto running = CoreProcess::start(config_for(profile), std::nullopt);
        if (!running) finish(dir.path(), "start: " + running.error());
        const auto port = running->core->addr().port();

        // Asked before the boot, the doctor waits until the boot has made the generation queue
        // ready, then reports no engine and no work. No sidecar runs before the boot.
        std::optional<quarn_core::test::HttpReply> early;
        std::thread asking([&] { early = doctor(port); });
        if (!processes_in(pack_dir).empty()) finish(dir.path(), "a sidecar ran before the boot");
        // The registration order ran: a channel that needs nothing but the install queue answers,
        // so does one over a settings file of the profile, and a channel no step registers is
        // unknown.
        const auto cancel = call(port, "plugins:cancel-install", R"(["vx.none"])");
        if (cancel.body != R"({"ok":true,"data":null})")
            finish(dir.path(), "plugins:cancel-install: " + cancel.body);
        const auto perf = call(port, "perf:info");
        if (perf.status != 200u ||
            perf.body.find(R"("settings":{"profile":"balanced","customThreads":0})") ==
                std::string::npos)
            finish(dir.path(), "perf:info: " + perf.body);
        if (call(port, "window:minimize").status != 404u)
            finish(dir.path(), "window:minimize is registered");
        // The assistance services the program builds once answer through their channels.
        for (const auto& [channel, args, part] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"cloud-providers:snapshot", "[]", R"("keyNeedsReentry":false)"},
                 {"local-model:snapshot", "[]", R"({"ok":true,"data":{"enabled":false,)"},
                 {"text-assist:options", R"(["lyrics-assistance"])",
                  R"({"ok":true,"data":{"task":"lyrics-assistance","running":false,)"}}) {
            const auto reply = call(port, channel, args);
            if (reply.status != 200u || reply.body.find(part) == std::string::npos)
                finish(dir.path(), channel + ": " + reply.body);
        }

        CoreProcess process;
        process.keep(std::move(*running));
        if (!process.boot.open("boot gate: first page load"))
            finish(dir.path(), "the gate did not open");
        // Checked after the exit steps, so that a failure leaves no sidecar behind.
        const bool booted = boot_done(profile);
        const auto phases = logged_phases(profile);
        const auto gate = index_of(phases, "boot gate: first page load");
        const auto begun = index_of(phases, kBegun);
        const auto done = index_of(phases, "boot: done");
        const bool in_order =
            index_of(phases, "core: engine runtime built") < gate && gate < begun && begun < done;
        const bool sidecar_ran = !processes_in(pack_dir).empty();
        asking.join();
        const bool doctor_after = doctor(port).status == 200u;
        // The doctor says where the work runs as this machine's own hardware report does: on the
        // processor where it lists no graphics device.
        const auto capabilities = call(port, "planner:capabilities");
        const auto facts = quarn_json::parse(capabilities.body);
        const bool no_device = facts && facts->is_object() &&
                               facts->at("data").at("facts").at("gpus").as_array().empty();
        const bool early_answer =
            early && early->status == 200u &&
            early->body ==
                std::string(
                    R"({"ok":true,"data":{"queue":{"pending":0,"running":0,"paused":false})") +
                    (no_device ? R"(,"computeDevice":"cpu")" : "") + "}}";
        const auto queue = call(port, "queue:snapshot");

        const auto began = std::chrono::steady_clock::now();
        const auto stopped = stopping::stop(process);
        const auto took = std::chrono::steady_clock::now() - began;
        if (!booted) finish(dir.path(), "no \"boot: done\"");
        if (!in_order) finish(dir.path(), "boot marks out of order");
        if (!sidecar_ran) finish(dir.path(), "the installed pack's sidecar did not start");
        if (!doctor_after) finish(dir.path(), "no doctor after the boot");
        if (!early_answer)
            finish(dir.path(), "doctor asked before the boot: " +
                                   (early ? std::to_string(early->status) + " " + early->body
                                          : std::string("no answer")));
        if (queue.body !=
            R"({"ok":true,"data":{"version":1,"paused":false,"entries":[],"pendingCount":0}})")
            finish(dir.path(), "queue:snapshot: " + queue.body);
        if (!stopped.complete()) finish(dir.path(), "the exit steps did not finish");
        if (took > std::chrono::seconds(10))
            finish(dir.path(), "the exit took longer than its two steps");
        if (!eventually([&] { return processes_in(pack_dir).empty(); }, std::chrono::seconds(2)))
            finish(dir.path(), "a sidecar outlived the exit");
        finish(dir.path());
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "checked");
}

TEST(RuntimeHost, ARuntimeThatCannotBeBuiltEndsTheStartWithItsTextAndIsLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto body = [&] {
        const fs::path profile = dir / "Quarn";
        // Settings of a newer version, never rewritten by this one: the data roots cannot be
        // resolved.
        fs::create_directories(profile);
        quarn_test::write_file(profile / "storage-location.json", R"({"version":2})");
        auto running = CoreProcess::start(config_for(profile), std::nullopt);
        if (running) finish(dir.path(), "the Core started without its engine runtime");
        if (!running.error().starts_with("the engine host could not be built: "))
            finish(dir.path(), "start error: " + running.error());
        std::istringstream log(slurp(profile / "logs" / "main.log"));
        bool logged = false;
        for (std::string line; std::getline(log, line);) {
            auto v = quarn_json::parse(line);
            if (!v || !v->is_object()) continue;
            const auto& o = v->as_object();
            logged =
                logged ||
                (o.contains("msg") && o.at("msg") == "engine runtime could not be built" &&
                 o.contains("error") && o.at("error").is_string() &&
                 o.at("error").as_string().starts_with("the engine host could not be built: "));
        }
        if (!logged) finish(dir.path(), "the build failure is not in the Core log");
        finish(dir.path());
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "checked");
}

// A mono 16-bit 8 kHz WAV of `frames` frames with a recognisable pattern.
std::string pattern_wav(std::uint32_t frames) {
    namespace wav = quarn_test::wav;
    return wav::file({wav::kPcm, 1, 8000, 16},
                     wav::frames<std::uint16_t>(
                         frames, 1, [](std::uint64_t i) { return (i * 7919u) & 0x3FFF; }));
}

TEST(RuntimeHost, TheTrackLibraryIsServedWithByteRanges) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    auto body = [&] {
        const fs::path profile = dir / "Quarn";
        const fs::path tracks = dir / "tracks";
        fs::create_directories(profile);
        fs::create_directories(tracks);
        ::setenv("QUARN_TRACKS_DIR", tracks.c_str(), 1);
        // A loose WAV in the tracks root becomes a track when the library is first used; only the
        // media library's reader can tell that it is one.
        const std::string wav = pattern_wav(20000);
        write_file(tracks / "loose.wav", wav);

        auto running = CoreProcess::start(config_for(profile), std::nullopt);
        if (!running) finish(dir.path(), "start: " + running.error());
        const auto port = running->core->addr().port();
        auto get = [&](const std::string& path, const std::string& range) {
            RawClient c(port);
            return c.roundtrip(request_text("GET", path,
                                            {{"host", "127.0.0.1:" + std::to_string(port)},
                                             {"authorization", "Bearer " + kToken},
                                             {"range", range}}));
        };
        const auto unknown = get("/v1/media/track/nothing", "bytes=0-9");
        if (unknown.status != 404u || !unknown.body.empty())
            finish(dir.path(), "unknown track: " + std::to_string(unknown.status));

        std::string id;
        if (auto doc = quarn_json::parse(slurp(tracks / "library.json"))) {
            const auto& list = doc->as_object().at("tracks").as_array();
            if (list.size() == 1) id = std::string(list[0].as_object().at("id").as_string());
        }
        if (id.empty()) {
            std::string seen;
            for (const auto& e : fs::recursive_directory_iterator(dir.path()))
                seen += " " + e.path().string();
            finish(dir.path(), "the loose WAV was not adopted:" + seen);
        }
        const auto part = get("/v1/media/track/" + id, "bytes=1000-1999");
        const bool ranged =
            part.status == 206u && part.body == wav.substr(1000, 1000) &&
            part.header_or("content-range") == "bytes 1000-1999/" + std::to_string(wav.size()) &&
            part.header_or("content-type") == "audio/wav";
        const auto rest = get("/v1/media/track/" + id, "bytes=40000-");
        const bool tail = rest.status == 206u && rest.body == wav.substr(40000);

        CoreProcess process;
        process.keep(std::move(*running));
        const auto stopped = stopping::stop(process);
        if (!ranged)
            finish(dir.path(),
                   "range: " + std::to_string(part.status) + " " + part.header_or("content-range"));
        if (!tail) finish(dir.path(), "tail: " + std::to_string(rest.status));
        if (!stopped.complete()) finish(dir.path(), "the exit steps did not finish");
        finish(dir.path());
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "checked");
}

} // namespace

} // namespace runtime_host_test
