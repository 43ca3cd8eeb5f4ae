// The production Core composition without a window, for the renderer's browser tests: a fresh
// profile with the fake sidecar installed as a pack, the Core started exactly as the desktop
// program starts it (with the program's own version) and booted as after the first page load,
// and the renderer's build served on 127.0.0.1 with the program's content security policy and
// the shell's page initialisation script. Prints one JSON line with the addresses, runs until
// its standard input closes (or SIGTERM), then stops the Core the way the program exits; on
// SIGTERM it ends within the program's grace, however the stop or the start is held.
//
// A test that serves its own signed catalog on this machine names the key it signed with and the
// certificate its HTTPS server presents; the Core then verifies the catalog with that key and
// trusts that certificate for the catalog and the pack files. The catalog's address comes from
// QUARN_CATALOG_BASE, as in any build that is not official.
//
// The page server also stands in for the shell's gesture road: "POST /__gesture" with
// {"channel","args"} runs one gesture through the shell's checks against the Core's broker and
// answers its reply envelope. Its user answers a save dialog with the suggested name inside the
// folder given by --save-dir, a folder dialog with the folder given by --pick-dir, a file dialog
// with the file given by --pick-file (each cancelled without its flag), and cancels every other
// native step. With --confirm it accepts every confirmation instead (an agent's approval, say).
// With --opened-urls FILE it "opens" each address a gesture asks for by appending it to FILE as
// one line, so that a test sees what the browser would have been given.
//
// With --updater KEYFILE the shell's update agent answers the Core's update channels, as in the
// program started with QUARN_WEVO_UPDATER=1: the release key is the PEM in KEYFILE, the feed is
// QUARN_WEVO_FEED_BASE (an HTTPS feed presents the certificate that --catalog-ca names, when it
// is given). It checks only when asked, and has no installer (installs are refused).
//
// "POST /__command" with {"command","args"} answers the shell commands the page calls outside
// the gesture road whose answer needs no window ("listen_gate_record"), as {"ok","data"|"error"}.
//
// With --stem-separator MODE a stem separator pack "vx.test.stems" is installed too, run by the
// fake sidecar's separator in that mode ("ok" splits into four stems in a few seconds,
// "never-finish" runs until cancelled, "fail" ends in an error; see tests/fake_sidecar).
//
// With --training-sidecar MODE the training pack "vx.quarn.training.acestep" is installed too, run
// by the fake sidecar's trainer in that mode ("ok" runs every stage in a few polls and writes a
// tiny adapter; "hang", "503", "non-json", "kill", "fail", "never-finish" and "ignore-cancel"
// are its faults; see tests/fake_sidecar/trainer.hpp). Use it with --unpackaged, since the
// packaged program offers training only on the pack's own platform. With --training-poll-ms N
// the Core looks at a running stage every N milliseconds instead of at the program's pace.
//
// With --engine-poll-ms N the Core asks an engine pack of either generation about a running take
// every N milliseconds instead of at the program's pace, so that a test whose takes only have to
// finish does not wait out that pace; each take still goes through every one of its states.
//
// With --lan-allow-loopback the LAN pairing listener (when the profile's "pairing/lan.json"
// switches it on) admits loopback addresses too, so that a test's fake phone can pair over
// 127.0.0.1; the desktop program never does.
//
// With --unpackaged the Core runs as a program that is not the packaged one, so features that
// the packaged program offers only on other platforms (training) are offered here too.
//
// With --vexlo allow (or deny) the Core takes part in the sibling-application protocol as the
// program does when QUARN_VEXLO_REGISTER=1 (the per-user roots come from XDG_DATA_HOME and
// XDG_RUNTIME_DIR): both of its native questions are answered that way, and each question's text
// is appended to the file given by --vexlo-questions, followed by a line "----". With
// --vexlo-hold FIFO each answer waits, after its question is written, for one byte from that
// named pipe (or its end), as a user takes a while to answer.
//
// With --cloud-base URL --cloud-ca PEM the assistance services reach the test's HTTPS stub at URL
// (both model registries and OpenRouter's chat, at the providers' own paths) instead of the cloud
// providers, trusting only the certificate in PEM. The keys go to the system key store as in the
// program: run the harness under scripts/with-secret-service to have one.
//
//   quarn_core_harness --dist renderer/dist [--profile DIR] [--catalog-key PEM --catalog-ca PEM]
//                      [--save-dir DIR] [--pick-dir DIR] [--pick-file FILE]
//                      [--stem-separator MODE] [--training-sidecar MODE [--training-poll-ms N]]
//                      [--engine-poll-ms N] [--lan-allow-loopback] [--unpackaged]
//                      [--vexlo allow|deny [--vexlo-questions FILE] [--vexlo-hold FIFO]]
//                      [--confirm]
//                      [--cloud-base URL --cloud-ca PEM]
//                      [--opened-urls FILE] [--updater KEYFILE]
#include "core_harness_packs.hpp"
#include "core_harness_page.hpp"
#include "core_harness_users.hpp"

#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/core_process.hpp"
#include "quarn_desktop_lib/generated_context.hpp"
#include "quarn_desktop_lib/gesture_broker.hpp"
#include "quarn_desktop_lib/listen_gate.hpp"
#include "quarn_desktop_lib/runtime_host.hpp"
#include "quarn_desktop_lib/stop.hpp"
#include "quarn_desktop_lib/updater_agent.hpp"
#include "quarn_desktop_lib/updater_start.hpp"
#include "quarn_desktop_lib/vexlo_manifest.hpp"
#include "quarn_desktop_lib/vexlo_prompts.hpp"
#include "quarn_desktop_lib/vexlo_sibling.hpp"

#include "vexlo_shell/core_gate.hpp"
#include "vexlo_shell/core_start.hpp"
#include "vexlo_shell/exit_watch.hpp"
#include "vexlo_shell/gesture/check.hpp"
#include "vexlo_shell/runtime.hpp"

#include "net/stub_server.hpp"

#include "quarn_core/wiring/deps.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_trust/fetch/http.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

// Written by SIGTERM, SIGINT (through the exit watch) or the end of standard input; main waits
// on it.
int g_stop_pipe[2] = {-1, -1};
void ask_to_stop(int) {
    const char one = 1;
    [[maybe_unused]] const auto n = ::write(g_stop_pipe[1], &one, 1);
}

} // namespace

using namespace core_harness;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    using namespace quarn_desktop_lib::embedded_core;
    fs::path dist;
    std::optional<fs::path> given_profile;
    std::optional<fs::path> catalog_key;
    std::optional<fs::path> catalog_ca;
    std::optional<fs::path> save_dir;
    std::optional<std::string> separator;
    std::optional<std::string> trainer;
    std::optional<std::uint64_t> training_poll_ms;
    std::optional<std::uint64_t> engine_poll_ms;
    std::optional<fs::path> pick_dir;
    std::optional<fs::path> pick_file;
    std::optional<fs::path> opened_urls;
    std::optional<fs::path> updater_key;
    std::optional<std::string> vexlo;
    std::optional<fs::path> vexlo_questions;
    std::optional<fs::path> vexlo_hold;
    std::optional<std::string> cloud_base;
    std::optional<fs::path> cloud_ca;
    // The switches without a value; every other flag takes the argument after it.
    bool lan_allow_loopback = false;
    bool packaged = true;
    bool confirm = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--lan-allow-loopback")
            lan_allow_loopback = true;
        else if (std::string_view(argv[i]) == "--unpackaged")
            packaged = false;
        else if (std::string_view(argv[i]) == "--confirm")
            confirm = true;
        else
            args.emplace_back(argv[i]);
    }
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& flag = args[i];
        const std::string& value = args[i + 1];
        if (flag == "--dist")
            dist = value;
        else if (flag == "--profile")
            given_profile = value;
        else if (flag == "--catalog-key")
            catalog_key = value;
        else if (flag == "--catalog-ca")
            catalog_ca = value;
        else if (flag == "--save-dir")
            save_dir = value;
        else if (flag == "--pick-dir")
            pick_dir = value;
        else if (flag == "--pick-file")
            pick_file = value;
        else if (flag == "--opened-urls")
            opened_urls = value;
        else if (flag == "--updater")
            updater_key = value;
        else if (flag == "--vexlo")
            vexlo = value;
        else if (flag == "--vexlo-questions")
            vexlo_questions = value;
        else if (flag == "--vexlo-hold")
            vexlo_hold = value;
        else if (flag == "--stem-separator")
            separator = value;
        else if (flag == "--training-sidecar")
            trainer = value;
        else if (flag == "--training-poll-ms" || flag == "--engine-poll-ms") {
            std::uint64_t ms = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (ec != std::errc{} || end != value.data() + value.size()) {
                std::fprintf(stderr, "quarn_core_harness: %s takes whole milliseconds\n",
                             flag.c_str());
                return 2;
            }
            (flag == "--training-poll-ms" ? training_poll_ms : engine_poll_ms) = ms;
        } else if (flag == "--cloud-base")
            cloud_base = value;
        else if (flag == "--cloud-ca")
            cloud_ca = value;
    }
    if (dist.empty() || !fs::exists(dist / "index.html")) {
        std::fputs("quarn_core_harness: --dist must name the renderer's build folder\n", stderr);
        return 2;
    }
    quarn_trust::catalog::CatalogTrust trust;
    if (catalog_key) {
        auto pem = quarn_storage::read_whole_file(*catalog_key);
        if (!pem) {
            std::fputs("quarn_core_harness: --catalog-key cannot be read\n", stderr);
            return 2;
        }
        trust.key = std::move(*pem);
    }
    if (catalog_ca) {
        auto pem = quarn_storage::read_whole_file(*catalog_ca);
        if (!pem) {
            std::fputs("quarn_core_harness: --catalog-ca cannot be read\n", stderr);
            return 2;
        }
        trust.ca_pem = std::move(*pem);
    }
    std::shared_ptr<const quarn_core::wiring::deps::CloudStubs> cloud;
    if (cloud_base || cloud_ca) {
        auto pem = cloud_ca ? quarn_storage::read_whole_file(*cloud_ca)
                            : std::expected<std::string, std::error_code>{};
        if (!cloud_base || !cloud_ca || !pem || pem->empty()) {
            std::fputs("quarn_core_harness: --cloud-base needs --cloud-ca with a readable PEM\n",
                       stderr);
            return 2;
        }
        cloud = std::make_shared<const quarn_core::wiring::deps::CloudStubs>(
            quarn_core::wiring::deps::CloudStubs{*cloud_base, std::move(*pem)});
    }
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT ask for the stop, as the program's do, and end the harness anyway
    // should the stop (or the start it interrupts) be held past the watch's grace.
    if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
    if (vexlo_shell::exit_watch::arm("quarn_core_harness", vexlo_shell::exit_watch::kGrace,
                                     ask_to_stop))
        return 1;

    // A profile of its own unless one is given, removed when the harness ends (after the Core
    // has stopped: it is declared before everything that uses it).
    std::optional<quarn_test::TempDir> own_profile;
    fs::path profile;
    if (given_profile) {
        profile = *given_profile;
    } else {
        own_profile.emplace();
        profile = own_profile->path() / "Quarn";
    }
    fs::create_directories(profile);
    if (!fs::exists(profile / "plugins" / "vx.test.proc"))
        install_fake_pack(profile, "vx.test.proc");
    if (separator && !fs::exists(profile / "plugins" / "vx.test.stems"))
        install_fake_pack(profile, "vx.test.stems", separator);
    if (trainer && !fs::exists(profile / "plugins" / "vx.quarn.training.acestep"))
        install_fake_trainer(profile, *trainer);

    if (updater_key) {
        auto pem = quarn_storage::read_whole_file(*updater_key);
        auto fetcher = quarn_trust::fetch::http::HttpFetcher::create(trust.ca_pem);
        if (!pem || !fetcher) {
            std::fputs("quarn_core_harness: --updater could not be set up\n", stderr);
            return 2;
        }
        quarn_desktop_lib::updater_agent::Config updates;
        updates.feed_base = quarn_desktop_lib::updater_start::feed_base();
        updates.running_version = program_version();
        updates.staging = profile / "updates" / "staging";
        updates.profile_dir = profile;
        updates.release_key = std::move(*pem);
        updates.fetcher = std::move(*fetcher);
        updates.clock = quarn_desktop_lib::updater_agent::steady_clock();
        // Filled before the Core is built: its update channels take the agent from here.
        quarn_desktop_lib::updater_start::set_agent(
            std::make_shared<quarn_desktop_lib::updater_agent::Agent>(std::move(updates)));
    }

    // Everything that holds the Core's services (the sibling setup in the configuration among
    // them) lives in this block and is gone before the run time's context: a service let go
    // after it would wake its waiters on a destroyed context.
    int code = 0;
    {
        CoreConfig config;
        config.profile_dir = profile;
        config.session_token = vexlo_shell::core_start::new_token();
        config.product_name = "Quarn";
        config.app_version = program_version();
        config.packaged = packaged;
        config.node =
            std::string("this build carries no Node runtime; Node-script sidecars are refused");
        if (vexlo) {
            auto protocol = quarn_desktop_lib::vexlo_sibling::protocol(
                std::make_shared<ScriptedAsk>(*vexlo == "allow", vexlo_questions, vexlo_hold));
            config.vexlo_setup =
                quarn_desktop_lib::vexlo_manifest::for_user(protocol.get(), config.app_version);
        }
        if (trust.key || !trust.ca_pem.empty() || lan_allow_loopback || cloud || training_poll_ms ||
            engine_poll_ms)
            config.host = [trust, lan_allow_loopback, cloud, training_poll_ms, engine_poll_ms] {
                return quarn_desktop_lib::embedded_core::host::runtime_host(
                    trust, lan_allow_loopback, cloud, training_poll_ms, engine_poll_ms);
            };
        auto running = CoreProcess::start(config, std::nullopt);
        if (!running) {
            std::cerr << "quarn_core_harness: the Core did not start: " << running.error() << "\n";
            // The run time the start set up goes with its threads joined, as at the normal end,
            // once nothing of the Core's is held.
            config = CoreConfig{};
            vexlo_shell::runtime::shutdown();
            return 1;
        }
        const auto info = CoreProcess::info(*running);
        CoreProcess process;
        process.keep(std::move(*running));
        process.boot.open("boot gate: first page load");

        const std::string csp = program_csp();
        const std::string init =
            vexlo_shell::core_gate::init_script(quarn_desktop_lib::kDescriptor, info);
        quarn_desktop_lib::embedded_core::broker::GestureSlot slot;
        quarn_desktop_lib::embedded_core::in_process_gestures::fill(slot, process.gestures());
        auto gestures = vexlo_shell::gesture::GestureService::of(
            quarn_desktop_lib::embedded_core::in_process_gestures::gesture_redeemer(slot),
            quarn_desktop_lib::embedded_core::in_process_gestures::channels(), "");
        SaveDialogUser user(save_dir, pick_dir, pick_file, confirm, opened_urls);
        quarn_storage::testing::net::StubServer pages([&](const StubRequest& r) {
            if (r.path == "/__gesture") return run_gesture(*gestures, user, r);
            if (r.path == "/__command") return run_command(r);
            return serve_file(dist, csp, init, r);
        });

        quarn_json::Object line;
        line.emplace("core", *info.url);
        line.emplace("token", *info.token);
        line.emplace("page", pages.base_url());
        line.emplace("profile", profile.string());
        std::cout << quarn_json::to_string(quarn_json::Value(std::move(line))) << std::endl;

        // Until the test lets go of standard input, or terminates this process.
        std::thread watcher([] {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
            ask_to_stop(0);
        });
        watcher.detach();
        char asked = 0;
        while (::read(g_stop_pipe[0], &asked, 1) < 0 && errno == EINTR) {
        }

        code = stopping::stop(process).complete() ? 0 : 3;
        if (auto agent = quarn_desktop_lib::updater_start::agent()) agent->drop_listeners();
    }
    vexlo_shell::runtime::shutdown();
    return code;
}
