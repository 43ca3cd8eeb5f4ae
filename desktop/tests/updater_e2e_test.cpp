// The shell's updater through the real Core of the running program, under Xvfb and a private
// D-Bus session, against a signed release feed served by this test on 127.0.0.1 over HTTPS. The
// page calls the update channels and the "update:install" gesture the way the renderer does.
#include "program_session.hpp"
#include "updater_feed_stub.hpp"

#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

using namespace quarn_desktop_test;
using quarn_json::Value;
using quarn_test::TempDir;

// Calls the channels in order and the install gesture; the program is asked afterwards whether
// it still answers.
constexpr const char* kProbe = R"JS(
const g = window.__QUARN_CORE__;
const call = async (channel, args = []) => {
  const r = await fetch(g.url + '/v1/ipc/' + channel, { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' },
    body: JSON.stringify(args) });
  return await r.json();
};
const out = {};
// The statuses the Core republishes, as the renderer's event stream receives them.
const events = [];
const ws = new WebSocket(g.url.replace(/^http/i, 'ws') + '/v1/events',
                         ['quarn.v1', 'quarn.bearer.' + g.token]);
ws.onmessage = (m) => {
  try { const e = JSON.parse(m.data); if (e.channel === 'update:status') events.push(e.payload); }
  catch (e) {}
};
await new Promise((done) => { ws.onopen = done; ws.onerror = done; setTimeout(done, 10000); });
out.settings = await call('update:set-settings', [{ automatic: true }]);
out.before = await call('update:get-status');
out.check = await call('update:check-now');
out.after = await call('update:get-status');
for (let i = 0; out.check.ok && i < 100 && !events.some((e) => e.state === 'ready' || e.state === 'error'); i++)
  await new Promise((r) => setTimeout(r, 100));
out.events = events;
try {
  out.install = await window.__WEVO__.core.invoke('core_gesture', { channel: 'update:install', args: [] });
} catch (e) { out.install_err = String(e); }
out.still = await call('update:get-status');
return out;
)JS";

struct ProgramRun {
    Outcome outcome;
    Value probe;
    std::string failure; // why there is no probe answer
    std::string alive;
    std::string rc;
};

ProgramRun run_program(const TempDir& dir, const std::string& env, const std::string& args) {
    const fs::path d = dir.path();
    std::ofstream(d / "probe.js") << kProbe;
    const std::string script =
        env + probe_env(d) +
        start_until(args + " --profile-dir=" + (d / "p").string(), present(d / "probe.json"), 400) +
        // Still running after the install gesture: it answers a signal of no effect.
        "kill -0 $pid && echo alive > " + (d / "alive.txt").string() + "\n" + stop(d / "rc.txt");
    ProgramRun r;
    r.outcome = session(script, d);
    if (auto probe = probe_answer(slurp(d / "probe.json")))
        r.probe = std::move(*probe);
    else
        r.failure = std::move(probe.error());
    r.alive = slurp(d / "alive.txt");
    r.rc = slurp(d / "rc.txt");
    return r;
}

Value json(const char* text) {
    return *quarn_json::parse(text);
}

TEST(UpdaterProgram, ChecksStagesAndRefusesTheInstallOnLinuxWhileRunningOn) {
    TempDir dir;
    const fs::path d = dir.path();
    updater_test::StubFeed feed;
    const std::string bytes = "the next release's setup program";
    feed.publish("9.0.0", bytes);
    std::ofstream(d / "key.pem") << feed.key_pem();
    std::ofstream(d / "ca.pem") << updater_test::net::test_pki().ca_cert_pem;
    // A staged installer of an older release, left by an earlier run in the profile directory.
    const fs::path staging = d / "p" / "Quarn" / "updates" / "staging";
    fs::create_directories(staging);
    std::ofstream(staging / "Quarn_0.0.1_x64-setup.exe") << "old";

    const ProgramRun r = run_program(
        dir, "export QUARN_WEVO_UPDATER=1 QUARN_WEVO_FEED_BASE=" + feed.base() + "\n",
        "--release-key=" + (d / "key.pem").string() + " --feed-ca=" + (d / "ca.pem").string());
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.err;
    SCOPED_TRACE(r.outcome.err);
    ASSERT_TRUE(r.probe.is_object()) << r.failure;
    std::cerr << "probe: " << quarn_json::to_string(r.probe) << "\n";
    const auto& p = r.probe.as_object();

    EXPECT_EQ(p.at("settings"), json(R"({"ok":true,"data":{"automatic":true,"available":true}})"));
    // The check at start may still run or be done; either way it is one of the agent's states.
    const Value& before = p.at("before");
    ASSERT_EQ(before.at("ok"), Value(true)) << quarn_json::to_string(before);
    EXPECT_TRUE(before.at("data").is_null() || before.at("data").is_object());
    EXPECT_EQ(p.at("check"), json(R"({"ok":true,"data":null})"));
    EXPECT_EQ(p.at("after"), json(R"({"ok":true,"data":{"state":"ready","version":"9.0.0"}})"));
    EXPECT_EQ(p.at("events"),
              json(R"([{"state":"checking"},{"state":"available","version":"9.0.0"},)"
                   R"({"state":"downloading","percent":0},{"state":"downloading","percent":100},)"
                   R"({"state":"ready","version":"9.0.0"}])"));
    EXPECT_EQ(
        p.at("install"),
        json(
            R"({"ok":false,"error":"could not start the installer: self-update installs only on Windows"})"))
        << (p.contains("install_err") ? quarn_json::to_string(p.at("install_err")) : "");
    EXPECT_EQ(p.at("still"), p.at("after"));
    EXPECT_EQ(r.alive, "alive\n");
    EXPECT_EQ(r.rc, "0\n");
    // The verified installer is staged; the older one was swept at start.
    EXPECT_EQ(slurp(staging / "Quarn_9.0.0_x64-setup.exe"), bytes);
    EXPECT_FALSE(fs::exists(staging / "Quarn_0.0.1_x64-setup.exe"));
}

TEST(UpdaterProgram, ATamperedInstallerEndsInItsErrorWithNothingStaged) {
    TempDir dir;
    const fs::path d = dir.path();
    updater_test::StubFeed feed;
    feed.publish("9.0.0", "the next release's setup program");
    feed.set("/feed/Quarn_9.0.0_x64-setup.exe", "the next release's setup pr0gram");
    std::ofstream(d / "key.pem") << feed.key_pem();
    std::ofstream(d / "ca.pem") << updater_test::net::test_pki().ca_cert_pem;

    const ProgramRun r = run_program(
        dir, "export QUARN_WEVO_UPDATER=1 QUARN_WEVO_FEED_BASE=" + feed.base() + "\n",
        "--release-key=" + (d / "key.pem").string() + " --feed-ca=" + (d / "ca.pem").string());
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.err;
    SCOPED_TRACE(r.outcome.err);
    ASSERT_TRUE(r.probe.is_object()) << r.failure;
    const auto& p = r.probe.as_object();
    EXPECT_EQ(p.at("check"), json(R"({"ok":true,"data":null})"));
    EXPECT_EQ(p.at("after"), json(R"({"ok":true,"data":{"state":"error",)"
                                  R"("error":"installer bytes do not match the signed sha512"}})"));
    EXPECT_EQ(p.at("install"),
              json(R"({"ok":false,"error":"no verified update is staged","code":"not_found"})"));
    EXPECT_EQ(r.alive, "alive\n");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(d / "p" / "Quarn" / "updates" / "staging", ec) || ec);
    EXPECT_FALSE(
        fs::exists(d / "p" / "Quarn" / "updates" / "staging" / "Quarn_9.0.0_x64-setup.exe"));
}

TEST(UpdaterProgram, WithoutTheSwitchTheChannelsGiveTheNotStartedAnswers) {
    TempDir dir;
    const fs::path d = dir.path();
    updater_test::StubFeed feed;
    feed.publish("9.0.0", "bytes");
    std::ofstream(d / "key.pem") << feed.key_pem();
    std::ofstream(d / "ca.pem") << updater_test::net::test_pki().ca_cert_pem;

    const ProgramRun r = run_program(dir, "export QUARN_WEVO_FEED_BASE=" + feed.base() + "\n",
                                     "--release-key=" + (d / "key.pem").string() +
                                         " --feed-ca=" + (d / "ca.pem").string());
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.err;
    SCOPED_TRACE(r.outcome.err);
    ASSERT_TRUE(r.probe.is_object()) << r.failure;
    std::cerr << "probe: " << quarn_json::to_string(r.probe) << "\n";
    const auto& p = r.probe.as_object();
    EXPECT_EQ(
        p.at("settings"),
        json(
            R"({"ok":false,"error":"update settings are not ported: this shell has no updater"})"));
    EXPECT_FALSE(fs::exists(d / "p" / "Quarn" / "update-settings.json"));
    EXPECT_EQ(p.at("before"), json(R"({"ok":true,"data":null})"));
    EXPECT_EQ(
        p.at("check"),
        json(
            R"({"ok":false,"error":"This Linux build does not update itself yet. Download the new AppImage or .deb from the Quarn website."})"));
    EXPECT_EQ(
        p.at("install"),
        json(
            R"({"ok":false,"error":"the Wevo updater is off in this build","code":"not_ported"})"));
    EXPECT_EQ(p.at("events"), json("[]"));
    EXPECT_EQ(r.alive, "alive\n");
    // Nothing was fetched.
    EXPECT_TRUE(feed.requests().empty());
}

} // namespace
