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

namespace fs = std::filesystem;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;

std::string content_type(const fs::path& file) {
    const auto ext = file.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

// The policy the program gives its pages, from the shell configuration.
std::string program_csp() {
    auto text = quarn_storage::read_whole_file(QUARN_WEVO_CONF);
    if (!text) throw std::runtime_error("cannot read the shell configuration");
    auto conf = quarn_json::parse(*text);
    if (!conf) throw std::runtime_error("the shell configuration is not JSON");
    return std::string(conf->at_pointer("/app/security/csp").as_string());
}

// The program's own version, from the generated application context, as the program has it.
std::string program_version() {
    return std::string(quarn_desktop_lib::generated::context().version);
}

// Pack `id` version 1.0.0 with `manifest`, its "bin/fake" the fake sidecar, made the active one.
void activate_fake_pack(const fs::path& profile, const std::string& id,
                        const std::string& manifest) {
    const auto version_dir = profile / "plugins" / id / "1.0.0";
    fs::create_directories(version_dir / "bin");
    std::FILE* f = std::fopen((version_dir / "manifest.json").c_str(), "wb");
    std::fwrite(manifest.data(), 1, manifest.size(), f);
    std::fclose(f);
    fs::create_symlink(QUARN_FAKE_SIDECAR, version_dir / "bin" / "fake");
    f = std::fopen((profile / "plugins" / id / "current.txt").c_str(), "wb");
    std::fputs("1.0.0\n", f);
    std::fclose(f);
}

// A processor pack whose executable is the fake sidecar, installed and active: with a separator
// mode, a stem separator run in that mode. It asks for no newer host than this program.
void install_fake_pack(const fs::path& profile, const std::string& id,
                       const std::optional<std::string>& separator = std::nullopt) {
    const std::string capabilities = separator ? R"(["stem-split"])" : "[]";
    const std::string executable =
        separator
            ? R"({"bin":"bin/fake","args":["--separator",)" +
                  quarn_json::to_string(quarn_json::Value(quarn_json::String(*separator))) + "]}"
            : std::string(R"({"bin":"bin/fake"})");
    const std::string manifest =
        R"({"id":")" + id + R"(","name":")" + (separator ? "Test separator" : "Test processor") +
        R"(","version":"1.0.0","kind":"processor","hostMinVersion":")" + program_version() +
        R"(","platforms":["linux"],"capabilities":)" + capabilities +
        R"(,"assets":[],"license":"MIT",)"
        R"("author":{"name":"Quarn tests"},"executable":)" +
        executable + "}";
    activate_fake_pack(profile, id, manifest);
}

// The training pack "vx.quarn.training.acestep" whose executable is the fake sidecar's trainer in
// `mode`, installed and active; the Core's supervisor starts it when a scan or a training needs
// it.
void install_fake_trainer(const fs::path& profile, const std::string& mode) {
    const std::string id = "vx.quarn.training.acestep";
    const std::string manifest =
        R"({"id":")" + id +
        R"(","name":"Test trainer","version":"1.0.0","kind":"training",)"
        R"("hostMinVersion":")" +
        program_version() +
        R"(","platforms":["linux"],"capabilities":[],"assets":[],"license":"MIT",)"
        R"("author":{"name":"Quarn tests"},"executable":{"bin":"bin/fake","args":["--trainer",)" +
        quarn_json::to_string(quarn_json::Value(quarn_json::String(mode))) + "]}}";
    activate_fake_pack(profile, id, manifest);
}

// The user at the native dialogs: a save dialog is accepted with its suggested name (as a plain
// file name) inside the test's folder, a folder dialog with the test's picked folder, a file
// dialog with the test's picked file; anything else is dismissed.
// The user of the sibling questions: one fixed answer, every question written down.
class ScriptedAsk final : public quarn_desktop_lib::vexlo_prompts::Ask {
public:
    ScriptedAsk(bool allow, std::optional<fs::path> log, std::optional<fs::path> hold)
        : allow_(allow), log_(std::move(log)), hold_(std::move(hold)) {}
    bool ask(const std::string& question) override {
        if (log_) {
            std::lock_guard lock(mutex_);
            std::ofstream(*log_, std::ios::app) << question << "\n----\n" << std::flush;
        }
        if (hold_) {
            // Each question is let go by one byte of its own.
            std::lock_guard lock(hold_mutex_);
            const quarn_storage::UniqueFd pipe(::open(hold_->c_str(), O_RDONLY | O_CLOEXEC));
            char byte = 0;
            while (pipe && ::read(pipe.get(), &byte, 1) < 0 && errno == EINTR) {
            }
        }
        return allow_;
    }

private:
    bool allow_;
    std::optional<fs::path> log_;
    std::optional<fs::path> hold_;
    std::mutex mutex_;
    std::mutex hold_mutex_;
};

class SaveDialogUser final : public vexlo_shell::gesture::spec::GesturePerformer {
public:
    explicit SaveDialogUser(std::optional<fs::path> folder, std::optional<fs::path> picked = {},
                            std::optional<fs::path> picked_file = {}, bool confirm = false,
                            std::optional<fs::path> opened_urls = {})
        : folder_(std::move(folder)), picked_(std::move(picked)),
          picked_file_(std::move(picked_file)), confirm_(confirm),
          opened_urls_(std::move(opened_urls)) {}
    vexlo_shell::gesture::Report perform(const vexlo_shell::gesture::spec::Gesture& g) override {
        namespace gesture = vexlo_shell::gesture;
        if (std::holds_alternative<gesture::spec::Confirm>(g) && confirm_)
            return {gesture::Outcome::Done, std::nullopt, 1u, std::nullopt};
        if (const auto* open = std::get_if<gesture::spec::OpenUrl>(&g); open && opened_urls_) {
            std::ofstream out(*opened_urls_, std::ios::app);
            out << open->url << '\n';
            out.flush();
            if (!out) return gesture::Report::failed("the address could not be recorded");
            return gesture::Report::done();
        }
        if (std::holds_alternative<gesture::spec::PickFolder>(g)) {
            if (!picked_) return gesture::Report::cancelled();
            return {gesture::Outcome::Done, std::vector{picked_->string()}, std::nullopt,
                    std::nullopt};
        }
        if (std::holds_alternative<gesture::spec::PickFile>(g)) {
            if (!picked_file_) return gesture::Report::cancelled();
            return {gesture::Outcome::Done, std::vector{picked_file_->string()}, std::nullopt,
                    std::nullopt};
        }
        const auto* save = std::get_if<gesture::spec::SaveFile>(&g);
        if (!save || !folder_) return gesture::Report::cancelled();
        fs::path name = fs::path(save->dialog.defaultName.value_or("")).filename();
        if (name.empty() || name == "." || name == "..") name = "export";
        return {gesture::Outcome::Done, std::vector{(*folder_ / name).string()}, std::nullopt,
                std::nullopt};
    }

private:
    std::optional<fs::path> folder_;
    std::optional<fs::path> picked_;
    std::optional<fs::path> picked_file_;
    bool confirm_ = false;
    std::optional<fs::path> opened_urls_;
};

StubReply run_gesture(vexlo_shell::gesture::GestureService& service,
                      vexlo_shell::gesture::spec::GesturePerformer& user, const StubRequest& r) {
    StubReply reply;
    reply.headers.emplace_back("content-type", "application/json");
    auto body = quarn_json::parse(r.body);
    const auto* o = body ? body->if_object() : nullptr;
    const auto* channel = o ? o->if_contains("channel") : nullptr;
    const auto* args = o ? o->if_contains("args") : nullptr;
    if (r.method != "POST" || !channel || !channel->is_string() || !args || !args->is_array()) {
        reply.status = 400;
        return reply;
    }
    auto ran = service.run(user, std::string(channel->get_string()), args->get_array());
    reply.body = quarn_json::to_string(ran.envelope);
    return reply;
}

StubReply run_command(const StubRequest& r) {
    StubReply reply;
    reply.headers.emplace_back("content-type", "application/json");
    auto body = quarn_json::parse(r.body);
    const auto* o = body ? body->if_object() : nullptr;
    const auto* command = o ? o->if_contains("command") : nullptr;
    const auto* args = o ? o->if_contains("args") : nullptr;
    const auto* row = args && args->is_object() ? args->get_object().if_contains("row") : nullptr;
    if (r.method != "POST" || !command || !command->is_string()) {
        reply.status = 400;
        return reply;
    }
    if (command->get_string() != "listen_gate_record" || !row || !row->is_string()) {
        reply.status = 404;
        return reply;
    }
    auto recorded = quarn_desktop_lib::listen_gate::record(row->get_string());
    quarn_json::Object answer;
    answer.emplace("ok", recorded.has_value());
    if (recorded)
        answer.emplace("data", *recorded);
    else
        answer.emplace("error", recorded.error());
    reply.body = quarn_json::to_string(quarn_json::Value(std::move(answer)));
    return reply;
}

StubReply serve_file(const fs::path& dist, const std::string& csp, const std::string& init,
                     const StubRequest& r) {
    StubReply reply;
    reply.headers.emplace_back("cache-control", "no-store");
    std::string path = r.path.substr(0, r.path.find('?'));
    if (path == "/__core_gate.js") {
        reply.headers.emplace_back("content-type", "text/javascript; charset=utf-8");
        reply.body = init;
        return reply;
    }
    if (path.empty() || path == "/") path = "/index.html";
    // Only plain names below the build folder.
    fs::path file = dist;
    for (const auto& part : fs::path(path.substr(1))) {
        const auto s = part.string();
        if (s.empty() || s == "." || s == ".." || s.front() == '.') {
            reply.status = 404;
            return reply;
        }
        file /= part;
    }
    auto bytes = quarn_storage::read_whole_file(file);
    if (!bytes) {
        reply.status = 404;
        return reply;
    }
    reply.headers.emplace_back("content-type", content_type(file));
    if (file.extension() == ".html") reply.headers.emplace_back("content-security-policy", csp);
    reply.body = std::move(*bytes);
    return reply;
}

} // namespace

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
