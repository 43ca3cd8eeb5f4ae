// The real program under Xvfb and a private D-Bus session: start-up line and refusal, stale-lock
// take-over, second-instance hand-over, the page global and shell commands seen from the page,
// the content security policy with the asset hashes, the boot gate's marks, the agent endpoint
// file and the bounded shutdown, and the start and the end with pipes in place of its documents;
// plus a snapshot of the window after the first page load. What the built page shows of a fresh
// profile and of a tooltip is in desktop_page_e2e_test.cpp, the media paths in
// desktop_media_e2e_test.cpp.
#include "media_probe.hpp"
#include "program_session.hpp"
#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace quarn_desktop_test;
using quarn_test::TempDir;

std::vector<std::string> startup_phases(const std::string& err) {
    std::vector<std::string> out;
    std::regex re("quarn: startup: (.*) \\+[0-9]+\\.[0-9] ms");
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, re)) out.push_back(m[1]);
    }
    return out;
}

std::size_t index_of(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? std::string::npos : std::size_t(it - v.begin());
}

std::string sha256_b64(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    unsigned char b[64] = {};
    EVP_EncodeBlock(b, d, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b)) + "'";
}

const char* kProbe = R"JS(
const g = window.__QUARN_CORE__;
const out = { global: g, frozen: Object.isFrozen(g), href: location.href };
try { window.__QUARN_CORE__ = 1; } catch (e) {}
out.replaced = window.__QUARN_CORE__ !== g;
try { out.granted = await window.__WEVO__.core.invoke('window_is_maximized'); } catch (e) { out.granted_err = e; }
try { out.mcp = await window.__WEVO__.core.invoke('agent_mcp_host'); } catch (e) { out.mcp_err = e; }
try { await window.__WEVO__.core.invoke('secret_set', { name: 'a', value: 'b' }); out.ungranted = 'ran'; } catch (e) { out.ungranted_err = e; }
try { await window.__WEVO__.core.invoke('listen_gate_record', { row: '' }); } catch (e) { out.listen_err = e; }
// An inline script that no hash admits is refused; the violation report carries the policy the
// page was served with.
const violation = new Promise((resolve) => {
  document.addEventListener('securitypolicyviolation',
    (e) => resolve({ policy: e.originalPolicy, directive: e.effectiveDirective }), { once: true });
  setTimeout(() => resolve(null), 5000);
});
const inline = document.createElement('script');
inline.textContent = 'window.__quarnInlineRan = true;';
document.head.appendChild(inline);
out.violation = await violation;
out.inline_ran = window.__quarnInlineRan === true;
// The page's own module scripts ran under the served policy: the renderer filled the app root,
// or the stand-in page of a build without the renderer marked it.
const ran = () => { const app = document.querySelector('#app');
  return app !== null && (app.childElementCount > 0 || app.dataset.core === 'ready'); };
for (let i = 0; i < 100 && !ran(); i++)
  await new Promise((r) => setTimeout(r, 100));
out.mounted = ran();
// The engine runtime's doctor, as the renderer asks it: the Core's address and session token.
try {
  const r = await fetch(g.url + '/v1/ipc/engine:doctor', { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' }, body: '[]' });
  out.doctor = { status: r.status, body: await r.json() };
  // The machine's hardware report, whose graphics devices the doctor's answer follows.
  const f = await fetch(g.url + '/v1/ipc/planner:capabilities', { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' }, body: '[]' });
  out.gpus = (await f.json()).data?.facts?.gpus?.length ?? null;
} catch (e) { out.doctor_err = String(e); }
// The generation queue's snapshot, as the renderer's queue store asks for it.
try {
  const r = await fetch(g.url + '/v1/ipc/queue:snapshot', { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' }, body: '[]' });
  out.queue = { status: r.status, body: await r.json() };
} catch (e) { out.queue_err = String(e); }
return out;
)JS";

} // namespace

TEST(DesktopProgram, StartsShowsThePageAndShutsDownInBoundedSteps) {
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    fs::create_directories(prof / "Quarn");
    std::ofstream(prof / "Quarn" / "agent-connections.json") << R"({"enabled":true})";
    std::ofstream(dir.path() / "probe.js") << kProbe;
    const std::string script =
        probe_env(dir.path()) + "export VEXLO_TEST_SNAPSHOT=" + (dir.path() / "snap.png").string() +
        "\n" +
        start_until("--profile-dir=" + prof.string(),
                    present(dir.path() / "snap.png") + " && " + present(dir.path() / "probe.json"),
                    300) +
        "stat -c %a " + (prof / "Quarn" / "agent-endpoint.json").string() + " > " +
        (dir.path() / "mode.txt").string() +
        "\n"
        "cp " +
        (prof / "Quarn" / "agent-endpoint.json").string() + " " +
        (dir.path() / "endpoint.json").string() +
        "\n"
        // A second launch on the same profile is refused while the first runs.
        "QUARN_NONINTERACTIVE=1 $Q --profile-dir=" +
        prof.string() + " 2>" + (dir.path() / "second.txt").string() + "; echo $? > " +
        (dir.path() / "second.rc").string() + "\n" + stop(dir.path() / "first.rc");
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);

    // Start-up line.
    EXPECT_NE(r.err.find("quarn: profile " + (prof / "Quarn").string() +
                         " (from --profile-dir) [profile-dir-guard/1]\n"),
              std::string::npos);
    // A --profile-dir launch does not register with the sibling applications.
    EXPECT_NE(r.err.find("quarn: vexlo: registration skipped (--profile-dir launch; "
                         "QUARN_VEXLO_REGISTER=1 forces it)\n"),
              std::string::npos);
    // Boot gate order in the marks.
    const auto phases = startup_phases(r.err);
    const auto finished = index_of(phases, "page load: finished (window shown)");
    const auto gate = index_of(phases, "boot gate: first page load");
    const auto begun = index_of(phases, "boot: begun (vexlo, sidecars, queue, processors, stems)");
    const auto done = index_of(phases, "boot: done");
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(index_of(phases, "setup: core config"), index_of(phases, "core: start thread"));
    EXPECT_LT(index_of(phases, "core: serving"), index_of(phases, "core: started"));
    // The gate opens on the first page load; on a machine too loaded to load the page within
    // the fallback delay the timer opens it instead, and the boot still begins once, after it.
    const auto fallback = index_of(phases, "boot gate: fallback timer");
    if (fallback == std::string::npos) {
        EXPECT_LT(finished, gate);
        EXPECT_LT(gate, begun);
    } else {
        std::cerr << "note: the page loaded after the boot gate's fallback delay\n";
        EXPECT_LT(fallback, begun);
        EXPECT_NE(finished, std::string::npos);
    }
    EXPECT_LT(begun, done);
    EXPECT_EQ(std::count(phases.begin(), phases.end(),
                         "boot: begun (vexlo, sidecars, queue, processors, stems)"),
              1);

    // The page global, read back from the page, and shell commands from "main".
    std::cerr << "probe: " << slurp(dir.path() / "probe.json") << "\n";
    auto probe = probe_answer(slurp(dir.path() / "probe.json"));
    ASSERT_TRUE(probe) << probe.error();
    const auto& p = probe->as_object();
    const auto& g = p.at("global").as_object();
    const std::string url(g.at("url").as_string());
    const std::string token(g.at("token").as_string());
    EXPECT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:[0-9]+"))) << url;
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(g.at("error").is_null());
    EXPECT_TRUE(p.at("frozen").as_bool());
    EXPECT_FALSE(p.at("replaced").as_bool());
    EXPECT_EQ(p.at("href").as_string(), "wevo://localhost/index.html");
    EXPECT_EQ(p.at("granted"), quarn_json::Value(false));
    // The agent bridge is built beside the program, and the page is told where, with the profile.
    ASSERT_TRUE(p.at("mcp").is_object()) << slurp(dir.path() / "probe.json");
    EXPECT_EQ(p.at("mcp").at("command").as_string(),
              (fs::path(kExe).parent_path() / "quarn-mcp").string());
    EXPECT_EQ(p.at("mcp").at("dataDir").as_string(), (prof / "Quarn").string());
    EXPECT_EQ(p.at("ungranted_err").as_string(), "command secret_set not allowed for window main");
    EXPECT_FALSE(p.contains("ungranted"));
    EXPECT_EQ(p.at("listen_err").as_string(), "listen gates are a dev-build tool");

    // The policy the page was served with: the configured one with one hash per script file of
    // the renderer's build output, computed here from the files on disk, in "script-src".
    EXPECT_FALSE(p.at("inline_ran").as_bool()) << "an inline script without a hash ran";
    ASSERT_TRUE(p.at("violation").is_object()) << "no policy violation was reported";
    const std::string served(p.at("violation").as_object().at("policy").as_string());
    EXPECT_EQ(p.at("violation").as_object().at("directive").as_string(), "script-src-elem");
    const fs::path dist = quarn_desktop_lib::generated::renderer_embedded() ? QUARN_RENDERER_DIST
                                                                            : QUARN_STANDIN_DIST;
    std::set<std::string> on_disk;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file() && e.path().extension() == ".js")
            on_disk.insert(sha256_b64(slurp(e.path())));
    ASSERT_FALSE(on_disk.empty());
    std::set<std::string> in_policy;
    const std::regex hash_re(" ('sha256-[A-Za-z0-9+/]{43}=')");
    for (auto it = std::sregex_iterator(served.begin(), served.end(), hash_re);
         it != std::sregex_iterator(); ++it)
        in_policy.insert((*it)[1]);
    EXPECT_EQ(in_policy, on_disk) << served;
    std::smatch script_src;
    ASSERT_TRUE(
        std::regex_search(served, script_src, std::regex("script-src 'self'((?: '[^']+')*);")));
    for (const auto& h : on_disk)
        EXPECT_NE(script_src[1].str().find(h), std::string::npos) << h;
    auto config =
        quarn_json::parse(slurp(fs::path(QUARN_STANDIN_DIST).parent_path() / "wevo.conf.json"));
    ASSERT_TRUE(config);
    EXPECT_EQ(std::regex_replace(served, hash_re, ""),
              config->at_pointer("/app/security/csp").as_string())
        << "the served policy is the configured one plus the hashes";

    // The library's policy for the page is the one served.
    EXPECT_EQ(vexlo_shell::context::csp_for(quarn_desktop_lib::generated::context(), "/index.html"),
              served);
    EXPECT_TRUE(p.at("mounted").as_bool()) << "the page's scripts were refused";

    // The engine runtime's doctor answers the page: no engine and no work yet, on the processor
    // where the machine's report lists no graphics device.
    ASSERT_TRUE(p.contains("doctor"))
        << (p.contains("doctor_err") ? quarn_json::to_string(p.at("doctor_err")) : "");
    EXPECT_EQ(p.at("doctor").as_object().at("status"), quarn_json::Value(200));
    ASSERT_TRUE(p.at("gpus").is_number()) << quarn_json::to_string(p.at("gpus"));
    EXPECT_EQ(
        p.at("doctor").as_object().at("body"),
        *quarn_json::parse(
            std::string(R"({"ok":true,"data":{"queue":{"pending":0,"running":0,"paused":false})") +
            (p.at("gpus").to_number<int>() == 0 ? R"(,"computeDevice":"cpu")" : "") + "}}"));

    // The program has a generation queue: a fresh profile's is empty and not paused.
    ASSERT_TRUE(p.contains("queue"))
        << (p.contains("queue_err") ? quarn_json::to_string(p.at("queue_err")) : "");
    EXPECT_EQ(p.at("queue").as_object().at("status"), quarn_json::Value(200));
    EXPECT_EQ(p.at("queue").as_object().at("body"),
              *quarn_json::parse(R"({"ok":true,"data":{"version":1,"paused":false,"entries":[],)"
                                 R"("pendingCount":0}})"))
        << quarn_json::to_string(p.at("queue").as_object().at("body"));

    // The agent endpoint file: mode 0600, the Core's address and a fresh agent token.
    EXPECT_EQ(slurp(dir.path() / "mode.txt"), "600\n");
    auto endpoint = quarn_json::parse(slurp(dir.path() / "endpoint.json"));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->as_object().at("url").as_string(), url);
    const std::string agent(endpoint->as_object().at("token").as_string());
    EXPECT_TRUE(std::regex_match(agent, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(agent, token);

    // Refusal of the second launch: status 2, the lock error naming the first process.
    EXPECT_EQ(slurp(dir.path() / "second.rc"), "2\n");
    const std::string second = slurp(dir.path() / "second.txt");
    EXPECT_NE(second.find("quarn: Quarn is already running on this profile (" +
                          (prof / "Quarn").string() + "; pid "),
              std::string::npos)
        << second;

    // Bounded shutdown: marks in order, the endpoint withdrawn and the lock released.
    const auto exit_req = r.err.find("quarn: exit: ExitRequested (code None)\n");
    const auto exit_ev = r.err.find("quarn: exit: Exit\n");
    const auto rt_done = r.err.find("quarn: exit: runtime.shutdown done\n");
    const auto core_done = r.err.find("quarn: exit: core.shutdown done\n");
    ASSERT_NE(core_done, std::string::npos);
    EXPECT_LT(exit_req, exit_ev);
    EXPECT_LT(exit_ev, rt_done);
    EXPECT_LT(rt_done, core_done);
    EXPECT_EQ(slurp(dir.path() / "first.rc"), "0\n");
    EXPECT_FALSE(fs::exists(prof / "Quarn" / "agent-endpoint.json"));
    EXPECT_FALSE(fs::is_symlink(prof / "Quarn" / "wevo-instance.lock"));

    // Snapshot after the first page load: a real picture, not a blank one.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, (dir.path() / "snap.png").c_str()));
    img.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < px.size(); i += 3)
        colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
    EXPECT_GT(img.width, 200u);
    EXPECT_GT(colours.size(), 8u) << "the window shows more than a blank page";
    fs::copy_file(dir.path() / "snap.png", fs::path(QUARN_E2E_OUT) / "desktop-first-load.png",
                  fs::copy_options::overwrite_existing);
}

TEST(DesktopProgram, RefusalsAndStaleLockTakeOver) {
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    fs::create_directories(prof / "Quarn");
    const fs::path lock = prof / "Quarn" / "wevo-instance.lock";
    // Another host's lock is never taken over.
    fs::create_symlink("otherhost-1", lock);
    Outcome held =
        session("QUARN_NONINTERACTIVE=1 $Q --profile-dir=" + prof.string() + "\n", dir.path());
    EXPECT_EQ(WEXITSTATUS(held.status), 2) << held.err;
    EXPECT_NE(held.err.find("quarn: Quarn is already running on this profile (" +
                            (prof / "Quarn").string() +
                            "; host otherhost pid 1). Close it, then start again.\n"),
              std::string::npos)
        << held.err;
    EXPECT_EQ(fs::read_symlink(lock), "otherhost-1");

    // Bad arguments: the refusal's text and status 2, before anything is created.
    Outcome relative = session("QUARN_NONINTERACTIVE=1 $Q --profile-dir relative\n", dir.path());
    EXPECT_EQ(WEXITSTATUS(relative.status), 2);
    EXPECT_NE(relative.err.find("quarn: --profile-dir must be an absolute path, got relative\n"),
              std::string::npos);

    // A lock left by a process that is gone is reported and taken over.
    std::ifstream hn("/proc/sys/kernel/hostname");
    std::string host;
    std::getline(hn, host);
    fs::remove(lock);
    fs::create_symlink(host + "-999999999", lock);
    Outcome stale = session(start_until("--profile-dir=" + prof.string(),
                                        logged(dir.path(), "page load: finished"), 100) +
                                "readlink " + lock.string() + " > " +
                                (dir.path() / "owner.txt").string() + "\n" + stop(),
                            dir.path());
    EXPECT_NE(stale.err.find(
                  "quarn: stale wevo-instance.lock: pid 999999999 is not running; taking it\n"),
              std::string::npos)
        << stale.err;
    EXPECT_TRUE(slurp(dir.path() / "owner.txt").starts_with(host + "-"));
    EXPECT_FALSE(fs::is_symlink(lock)) << "released at exit";
}

TEST(DesktopProgram, BootStartsTheInstalledSidecarAndExitLeavesNoProcess) {
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    // A processor pack in the profile's plug-in store whose executable is the fake sidecar.
    const fs::path pack = prof / "Quarn" / "plugins" / "vx.test.proc";
    fs::create_directories(pack / "1.0.0" / "bin");
    std::ofstream(pack / "1.0.0" / "manifest.json")
        << R"({"id":"vx.test.proc","name":"Pack","version":"1.0.0","kind":"processor",)"
           R"("hostMinVersion":"0.0.1","platforms":["linux"],"capabilities":[],"assets":[],)"
           R"("license":"MIT","author":{"name":"A"},"executable":{"bin":"bin/fake"}})";
    fs::create_symlink(QUARN_FAKE_SIDECAR, pack / "1.0.0" / "bin" / "fake");
    std::ofstream(pack / "current.txt") << "1.0.0\n";
    // The processes whose working folder is inside the pack: its sidecars.
    const std::string script =
        "pids() { for p in /proc/[0-9]*; do case \"$(readlink $p/cwd 2>/dev/null)\" in " +
        pack.string() + "*) echo ${p#/proc/};; esac; done; }\n" +
        start_until("--profile-dir=" + prof.string(), logged(dir.path(), "startup: boot: done"),
                    300) +
        "pids > " + (dir.path() / "running.txt").string() + "\n" + stop(dir.path() / "rc.txt") +
        "pids > " + (dir.path() / "after.txt").string() + "\n";
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    const auto phases = startup_phases(r.err);
    EXPECT_LT(index_of(phases, "boot: begun (vexlo, sidecars, queue, processors, stems)"),
              index_of(phases, "boot: done"));
    ASSERT_NE(index_of(phases, "boot: done"), std::string::npos);
    EXPECT_FALSE(slurp(dir.path() / "running.txt").empty()) << "the boot started the pack";
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
    EXPECT_NE(r.err.find("quarn: exit: runtime.shutdown done\n"), std::string::npos);
    EXPECT_EQ(slurp(dir.path() / "after.txt"), "") << "a sidecar outlived the program";
}

TEST(DesktopProgram, SecondLaunchHandsOverToTheRunningInstance) {
    TempDir dir;
    const fs::path dev = dir.path() / "config" / "Quarn-Wevo-Dev" / "Quarn";
    // The second launch is bounded against a hang, not timed: on a heavily loaded machine its
    // hand-over once took longer than 20 s.
    Outcome r = session(start_until("", logged(dir.path(), "page load: finished"), 100) +
                            "timeout 60 $Q 2>" + (dir.path() / "second.txt").string() +
                            "; echo $? > " + (dir.path() / "second.rc").string() + "\n" + stop(),
                        dir.path());
    EXPECT_EQ(slurp(dir.path() / "second.rc"), "0\n") << r.err << slurp(dir.path() / "second.txt");
    // The second launch ran no set-up of its own: no start-up line, no refusal.
    EXPECT_EQ(slurp(dir.path() / "second.txt").find("profile-dir-guard"), std::string::npos);
    EXPECT_NE(
        r.err.find("quarn: profile " + dev.string() + " (from dev default) [profile-dir-guard/1]"),
        std::string::npos)
        << r.err;
}

// The program's agent endpoint file follows the switch's change events: every "on" writes a
// new token that the Core accepts in place of the previous one, "off" removes the file and
// leaves no token valid. The events come from the Core host double's one channel, as the agent
// channels would send them.
TEST(DesktopProgram, AgentEndpointTokenRotatesWithEveryChangeOfTheSwitch) {
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    const fs::path file = prof / "Quarn" / "agent-endpoint.json";
    fs::create_directories(prof / "Quarn");
    std::ofstream(prof / "Quarn" / "agent-connections.json") << R"({"enabled":true})";
    std::ofstream(dir.path() / "probe.js") << "return window.__QUARN_CORE__;";
    const std::string d = dir.path().string();
    const std::string script =
        "Q=" QUARN_DESKTOP_E2E_HOST_EXE "\n" + probe_env(dir.path()) +
        start_until("--profile-dir=" + prof.string(), present(dir.path() / "probe.json"), 200) +
        "url=$(jq -r .url " + d + "/probe.json); session=$(jq -r .token " + d +
        "/probe.json)\n"
        "ipc() { curl -s -o /dev/null -w '%{http_code}' -X POST -H \"authorization: Bearer $1\" "
        "-H 'content-type: application/json' --data \"$3\" \"$url/v1/ipc/$2\"; }\n"
        "cp " +
        file.string() + " " + d +
        "/first.json\n"
        "first=$(jq -r .token " +
        d +
        "/first.json)\n"
        "ipc \"$session\" test:agent-connections '[{\"enabled\":true}]' > " +
        d +
        "/announce-on.txt\n"
        "for i in $(seq 1 100); do t=$(jq -r .token " +
        file.string() +
        " 2>/dev/null); "
        "[ -n \"$t\" ] && [ \"$t\" != \"$first\" ] && break; sleep 0.1; done\n"
        "cp " +
        file.string() + " " + d +
        "/second.json\n"
        "stat -c %a " +
        file.string() + " > " + d +
        "/mode.txt\n"
        "second=$(jq -r .token " +
        d +
        "/second.json)\n"
        "ipc \"$first\" queue:snapshot '[]' > " +
        d +
        "/first-after.txt\n"
        "ipc \"$second\" queue:snapshot '[]' > " +
        d +
        "/second-after.txt\n"
        "ipc \"$session\" test:agent-connections '[{\"enabled\":false}]' > " +
        d +
        "/announce-off.txt\n"
        "for i in $(seq 1 100); do [ -e " +
        file.string() +
        " ] || break; sleep 0.1; done\n"
        "[ -e " +
        file.string() + " ] && echo present > " + d + "/off.txt || echo gone > " + d +
        "/off.txt\n"
        "ipc \"$second\" queue:snapshot '[]' > " +
        d + "/second-off.txt\n" + stop(dir.path() / "rc.txt");
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);

    auto core = probe_answer(slurp(dir.path() / "probe.json"));
    ASSERT_TRUE(core) << core.error();
    const std::string url(core->as_object().at("url").as_string());
    auto first = quarn_json::parse(slurp(dir.path() / "first.json"));
    auto second = quarn_json::parse(slurp(dir.path() / "second.json"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->as_object().at("url").as_string(), url);
    EXPECT_EQ(second->as_object().at("url").as_string(), url);
    const std::string t1(first->as_object().at("token").as_string());
    const std::string t2(second->as_object().at("token").as_string());
    EXPECT_TRUE(std::regex_match(t2, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(t1, t2) << "the change event minted a new token";
    EXPECT_EQ(slurp(dir.path() / "mode.txt"), "600\n");
    EXPECT_EQ(slurp(dir.path() / "announce-on.txt"), "200");
    // 401: refused; 404: admitted on the IPC route (the channel does not exist here).
    EXPECT_EQ(slurp(dir.path() / "first-after.txt"), "401") << "the previous token is refused";
    EXPECT_EQ(slurp(dir.path() / "second-after.txt"), "404") << "the new token is admitted";
    EXPECT_EQ(slurp(dir.path() / "announce-off.txt"), "200");
    EXPECT_EQ(slurp(dir.path() / "off.txt"), "gone\n");
    EXPECT_EQ(slurp(dir.path() / "second-off.txt"), "401")
        << "no token is valid while the switch is off";
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
    EXPECT_FALSE(fs::exists(file));
}

// Named pipes that no one writes in place of the documents the start reads (the data location,
// the agents' switch, LAN pairing's setting) and a link to an endless device in place of the
// library: the program starts, boots and ends on SIGTERM in its orderly way. Then with its
// standard error a pipe whose reader has stopped (a supervisor that no longer reads): the exit's
// own report blocks, and SIGTERM still ends the program, cut at the watch's grace.
TEST(DesktopProgram, PipesInItsDocumentsHoldNeitherTheStartNorTheEnd) {
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    const fs::path data = prof / "Quarn";
    fs::create_directories(data / "pairing");
    fs::create_directories(data / "tracks");
    for (const fs::path& pipe : {data / "storage-location.json", data / "agent-connections.json",
                                 data / "pairing" / "lan.json"})
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << pipe;
    fs::create_symlink("/dev/zero", data / "tracks" / "library.json");
    {
        const Outcome r = session(start_until("--profile-dir=" + prof.string(),
                                              logged(dir.path(), "startup: boot: done"), 300) +
                                      stop(dir.path() / "rc.txt"),
                                  dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        SCOPED_TRACE(r.err);
        EXPECT_NE(index_of(startup_phases(r.err), "boot: done"), std::string::npos);
        EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
        EXPECT_NE(r.err.find("quarn: exit: core.shutdown done\n"), std::string::npos);
    }

    const std::string d = dir.path().string();
    const std::string script =
        "mkfifo " + d + "/err.fifo\ncat " + d + "/err.fifo >&2 & reader=$!\n" +
        start_until("--profile-dir=" + prof.string() + " 2>" + d + "/err.fifo",
                    logged(dir.path(), "startup: boot: done"), 300) +
        // The reader stops; a writer of the script's own fills the pipe and waits there.
        "kill -STOP $reader\nhead -c 1000000 /dev/zero > " + d + "/err.fifo & filler=$!\n" +
        "for i in $(seq 600); do grep -q pipe_write /proc/$filler/wchan 2>/dev/null && break; "
        "sleep 0.1; done\n" +
        stop(dir.path() / "held.rc") + "kill -KILL $filler; kill -CONT $reader\n";
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    EXPECT_EQ(slurp(dir.path() / "held.rc"), "143\n") << "the held stop is cut by the watch";
}
