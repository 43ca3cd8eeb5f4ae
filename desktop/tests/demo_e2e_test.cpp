// The demo road under Xvfb and a private D-Bus session: `scripts/demo/run` on a fresh profile
// starts the program beside its own signed catalog; a page probe in the program's window reads
// the catalog, presses Home's "Set up recommended", waits for the engine to run, queues a take
// and waits for it, plays it in the bottom player, exports it through the native save dialog
// (answered by the test's GTK module), splits it into stems and opens Plugins, of which a
// screenshot is saved. Stopping the script leaves no process and no file of the run.
#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char* kProbe = R"JS(
const g = window.__QUARN_CORE__;
const call = async (channel, args = []) => {
  const r = await fetch(g.url + '/v1/ipc/' + channel, { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' },
    body: JSON.stringify(args) });
  return r.json();
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The first truthy answer of `what`, asked every 250 ms for at most `ms`; null after that.
const until = async (what, ms) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(250)) {
    const v = await what();
    if (v) return v;
  }
  return null;
};
const button = (text, root = document) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text) ?? null;
const SEPARATOR = 'vx.quarn.processor.stems-demucs';
const text = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const mainNav = (label) => [...document.querySelectorAll('nav[aria-label="Main"] button')]
  .find((b) => b.querySelector('.nav-label')?.textContent.trim() === label) ?? null;
// `act` run inside the next real key press (F8, which the test presses in the window): media and
// the clipboard answer only a user's own gesture, which a script's click does not carry.
const onKeyPress = (act) => new Promise((resolve) => {
  const timer = setTimeout(() => resolve(false), 60000);
  const onKey = (e) => {
    if (e.key !== 'F8' || !e.isTrusted) return;
    window.removeEventListener('keydown', onKey, true);
    clearTimeout(timer);
    act();
    resolve(true);
  };
  window.addEventListener('keydown', onKey, true);
});
const out = {};

out.catalog = (await call('catalog:list')).data?.plugins?.map((p) => [p.manifest.id, p.manifest.name]) ?? null;
out.choice = (await call('setup:view')).data?.recommendation?.choice ?? null;
const engineId = out.choice?.engineId ?? 'vx.quarn.engine.ralvox-ace';
if (out.choice) {
  // Home's set-up card, as a user presses it.
  const setUp = await until(() => { const b = button('Set up recommended'); return b && !b.disabled ? b : null; }, 60000);
  out.clicked = !!setUp;
  setUp?.click();
} else {
  // A computer below the minimum gets no recommendation: the engine is installed by hand.
  out.clicked = false;
  out.installReply = await call('plugins:install', [engineId, '1.0.0']);
}
out.installed = await until(async () => {
  const l = (await call('plugins:list')).data ?? [];
  const active = (id) => l.some((p) => p.id === id && p.activeVersion === '1.0.0');
  return active(engineId) && (!out.choice || active(SEPARATOR)) ? l : null;
}, 120000);
out.engine = await until(async () => {
  const e = (await call('engine:info')).data;
  return e?.id === engineId && e.running && e.runtime ? { id: e.id, running: e.running } : null;
}, 60000);
out.home = await until(() => {
  const s = document.querySelector('.home .status')?.dataset.state;
  return s === 'ready' ? s : null;
}, 20000);

// A take, queued and run on the installed engine.
const prompt = 'demo road take';
// With the model the preset runs on, as Create sends it: a recipe names the take's model.
out.enqueued = await call('queue:enqueue', [{ prompt, durationSec: 6, seed: 3, preset: 'turbo-validated',
                                               config: { synthModel: 'acestep-v15-turbo' } }]);
out.queued = out.enqueued.ok;
out.take = await until(async () => {
  const e = ((await call('queue:snapshot')).data?.entries ?? []).find((x) => x.request?.prompt === prompt);
  return e && e.status !== 'pending' && e.status !== 'running' ? { status: e.status, trackId: e.job?.result?.trackId ?? null } : null;
}, 120000);
const trackId = out.take?.trackId;
if (trackId) {
  // The take's audio as the Core serves it.
  const r = await fetch(g.url + '/v1/media/track/' + encodeURIComponent(trackId), {
    headers: { authorization: 'Bearer ' + g.token } });
  const bytes = new Uint8Array(await r.arrayBuffer());
  out.media = { status: r.status, bytes: bytes.length,
                head: String.fromCharCode(...bytes.slice(0, 4)) + String.fromCharCode(...bytes.slice(8, 12)) };
  // Heard: Library, the take's play button, the bottom player. Media starts only on the user's
  // activation, so the click waits for a real key press (the test presses F8 in the window).
  out.heard = await (async () => {
    const name = ((await call('library:list')).data ?? []).find((t) => t.id === trackId)?.name;
    [...document.querySelectorAll('nav[aria-label="Main"] button')]
      .find((b) => b.querySelector('.nav-label')?.textContent.trim() === 'Library')?.click();
    const play = await until(() => document.querySelector(`button[aria-label="Play ${name}"]`), 20000);
    if (!play) return { name, error: 'no play button' };
    const a = await new Promise((resolve) => {
      setTimeout(() => resolve('no key press in 60 s'), 60000);
      const onKey = (e) => {
        if (e.key !== 'F8' || !e.isTrusted) return;
        window.removeEventListener('keydown', onKey, true);
        play.click();
        resolve([...document.querySelectorAll('audio')].find((el) => el.src.includes('quarn-track')) ?? null);
      };
      window.addEventListener('keydown', onKey, true);
    });
    if (typeof a === 'string') return { name, error: a };
    if (!a) return { name, error: 'no player' };
    const started = await until(() => (a.error ? { error: a.error.code } : !a.paused && a.currentTime > 0.2
      ? { playing: true } : null), 20000);
    const result = { name, src: a.currentSrc, ...(started ?? { error: 'never played' }), at: a.currentTime };
    a.pause();
    return result;
  })();
  // Shared as a user shares it: "Copy recipe" on the take's song page (a preview switch), then
  // "Paste recipe" in Create, which opens it through the clipboard.
  out.recipe = await (async () => {
    const name = ((await call('library:list')).data ?? []).find((t) => t.id === trackId)?.name;
    localStorage.setItem('quarn.gate.songPage', '1');
    mainNav('Library')?.click();
    const details = await until(() => document.querySelector(`button[aria-label="Show details for ${name}"]`), 20000);
    if (!details) return { error: 'no details button' };
    details.click();
    const copy = await until(() => button('Copy recipe'), 20000);
    if (!copy) return { error: 'no song page' };
    const r = { copyPressed: await onKeyPress(() => copy.click()) };
    r.copied = await until(() => { const t = text(document.querySelector('.recipe-copy')); return t.replace(/^Copy recipe Save as file ?/, '') || null; }, 20000);
    localStorage.removeItem('quarn.gate.songPage');
    mainNav('Create')?.click();
    const paste = await until(() => button('Paste recipe'), 20000);
    if (!paste) return { ...r, error: 'no paste button' };
    r.pastePressed = await onKeyPress(() => paste.click());
    r.opened = await until(() => text(document.querySelector('section.recipe-open')).replace(/^Open recipe Paste recipe ?/, '') || null, 20000);
    r.prompt = document.querySelector('textarea[id$="-text"]')?.value ?? null;
    return r;
  })();
  // Exported through the native save dialog.
  try {
    out.exported = await window.__WEVO__.core.invoke('core_gesture',
      { channel: 'track:export', args: [trackId, { format: 'flac', bits: 16 }] });
  } catch (e) { out.export_err = String(e); }
  // Split by the installed separator.
  if (out.choice) {
    out.separator = await until(async () => {
      const s = (await call('stems:snapshot')).data;
      return (s?.providers ?? []).some((p) => p.id === SEPARATOR && p.ready) ? true : null;
    }, 60000);
    out.split = await call('stems:split', [trackId, SEPARATOR]);
    out.stems = await until(async () => {
      const sets = (await call('stems:track', [trackId])).data?.sets ?? [];
      return sets.length > 0 ? sets[0].stems.map((s) => s.role) : null;
    }, 60000);
  }
}

// Plugins, with the installed engine running: the main navigation's button, as a user clicks it.
const nav = mainNav('Plugins');
out.navigated = !!nav;
nav?.click();
out.card = await until(() => {
  const view = document.querySelector('[data-view="plugins"]');
  if (!view || view.hidden) return null;
  const card = view.querySelector(`[data-plugin="${engineId}"]`);
  const text = card?.textContent ?? '';
  return /Running on port \d+/.test(text) && text.includes('Active 1.0.0') ? text.replace(/\s+/g, ' ').trim() : null;
}, 30000);
out.alerts = [...(document.querySelector('[data-view="plugins"]')?.querySelectorAll('[role="alert"]') ?? [])]
  .map((a) => a.textContent.trim());
// Let the window draw the screen before the test takes its picture.
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
await sleep(500);
return out;
)JS";

TEST(DemoRoad, OnAFreshProfileTheTestEngineInstallsFromTheDemoCatalogAndMakesATake) {
    if (!quarn_desktop_lib::generated::renderer_embedded())
        GTEST_SKIP() << "the renderer is not built; the stand-in page has no Home or Plugins";
    quarn_test::TempDir dir;
    const fs::path d = dir.path();
    const fs::path tmp = d / "tmp"; // the demo's run folder is made in here
    const fs::path exports = d / "exports";
    fs::create_directories(tmp);
    fs::create_directories(exports);
    std::ofstream(d / "probe.js") << kProbe;
    std::ofstream(d / "answers.txt") << (exports / "Demo take").string() << "\n";
    const fs::path shot = fs::path(QUARN_E2E_OUT) / "demo-plugins.png";
    fs::remove(shot);
    const std::string script =
        "set -u\n"
        "export TMPDIR=" +
        tmp.string() + " QUARN_BUILD_DIR=" QUARN_BUILD_DIR "\n" +
        "export VEXLO_TEST_PROBE_SCRIPT=" + (d / "probe.js").string() +
        " VEXLO_TEST_PROBE_OUT=" + (d / "probe.json").string() +
        "\n"
        "export GTK_MODULES=" QUARN_DIALOG_ANSWER_MODULE " QUARN_TEST_DIALOG_ANSWERS=" +
        (d / "answers.txt").string() + " QUARN_TEST_DIALOG_SEEN=" + (d / "seen.txt").string() +
        // No sound server: the media player falls back to a sink that still plays in time.
        " PULSE_SERVER=unix:/nonexistent JACK_NO_START_SERVER=1"
        "\n" QUARN_SOURCE_DIR "/scripts/demo/run & pid=$!\n"
        "for i in $(seq 1 2400); do [ -f " +
        (d / "probe.json").string() +
        " ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.1\n"
        // A real key press in the window, for the probe's press of play.
        "  [ $((i % 10)) = 0 ] && xdotool search --onlyvisible --name Quarn windowfocus key F8 "
        ">/dev/null 2>&1\n"
        "done\n"
        // The screen as the user sees it: the probe leaves the window on Plugins.
        "ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1280x1024 -i \"$DISPLAY\" "
        "-frames:v 1 " +
        shot.string() +
        "\n"
        "kill -TERM $pid; wait $pid; echo $? > " +
        (d / "rc.txt").string() +
        "\n"
        // Whatever is still running from the run folder: the program, its packs, the catalog.
        "for p in /proc/[0-9]*; do grep -qs " +
        tmp.string() + " $p/cmdline && echo ${p#/proc/}; done > " + (d / "after.txt").string() +
        "\n"
        "ls -A " +
        tmp.string() + " > " + (d / "left.txt").string() + "\n";
    std::ofstream(d / "script.sh") << script;
    const std::string cmd = "HOME=" + d.string() + " XDG_CONFIG_HOME=" + (d / "config").string() +
                            " timeout 400 xvfb-run -a dbus-run-session -- bash " +
                            (d / "script.sh").string() + " >" + (d / "stdout.txt").string() +
                            " 2>" + (d / "stderr.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(d / "stderr.txt");
    SCOPED_TRACE(slurp(d / "stderr.txt"));

    const std::string text = slurp(d / "probe.json");
    std::cerr << "probe: " << text << "\n";
    auto probe = quarn_json::parse(text);
    ASSERT_TRUE(probe && probe->is_object()) << text;
    const auto& p = probe->as_object();
    using quarn_json::Value;

    // The demo's catalog lists the test engine and separator.
    ASSERT_TRUE(p.at("catalog").is_array()) << text;
    std::vector<std::string> ids;
    for (const auto& entry : p.at("catalog").as_array())
        ids.emplace_back(entry.as_array()[0].as_string());
    EXPECT_EQ(ids,
              (std::vector<std::string>{"vx.quarn.engine.ralvox-ace", "vx.quarn.engine.acestep",
                                        "vx.quarn.processor.stems-demucs"}));
    const bool recommended = p.at("choice").is_object();
    const std::string engine = recommended ? std::string(p.at("choice").at("engineId").as_string())
                                           : std::string("vx.quarn.engine.ralvox-ace");
    if (recommended) {
        EXPECT_EQ(p.at("clicked"), Value(true)) << "Home offered the recommended set-up";
    } else {
        std::cerr << "note: no set-up is recommended for this computer; the engine was installed "
                     "through the install channel\n";
    }

    // Installing worked: the packs are active, the engine runs, Home is ready.
    ASSERT_TRUE(p.at("installed").is_array()) << text;
    ASSERT_TRUE(p.at("engine").is_object()) << text;
    EXPECT_EQ(p.at("engine").at("id"), Value(engine));
    EXPECT_EQ(p.at("home"), Value("ready"));

    // The take was queued, finished, and its audio is a WAV file from the Core.
    EXPECT_EQ(p.at("queued"), Value(true));
    ASSERT_TRUE(p.at("take").is_object()) << text;
    EXPECT_EQ(p.at("take").at("status"), Value("done"));
    ASSERT_TRUE(p.at("take").at("trackId").is_string()) << text;
    ASSERT_TRUE(p.at("media").is_object()) << text;
    EXPECT_EQ(p.at("media").at("status"), Value(200));
    EXPECT_EQ(p.at("media").at("head"), Value("RIFFWAVE"));
    EXPECT_GT(p.at("media").at("bytes").to_number<std::int64_t>(), 44);
    // ... and it plays in the bottom player through the web view's media path.
    ASSERT_TRUE(p.at("heard").is_object()) << text;
    EXPECT_FALSE(p.at("heard").as_object().contains("error")) << text;
    EXPECT_EQ(p.at("heard").at("playing"), Value(true)) << text;
    EXPECT_TRUE(p.at("heard").at("src").as_string().starts_with("http://quarn-track.localhost/"))
        << text;

    // Its recipe was copied on its song page and opened in Create from the clipboard.
    ASSERT_TRUE(p.at("recipe").is_object()) << text;
    EXPECT_FALSE(p.at("recipe").as_object().contains("error")) << text;
    EXPECT_EQ(p.at("recipe").at("copied"),
              Value("Recipe copied. Paste it into Create, or save it as a .quarn-recipe file."))
        << text;
    EXPECT_EQ(p.at("recipe").at("opened"), Value("Recipe loaded into Create.")) << text;
    EXPECT_EQ(p.at("recipe").at("prompt"), Value("demo road take")) << text;

    // Exported: one FLAC file, which the FLAC tool reads.
    ASSERT_TRUE(p.contains("exported")) << text;
    EXPECT_EQ(p.at("exported").at("ok"), Value(true)) << text;
    const fs::path flac = exports / "Demo take.flac";
    ASSERT_TRUE(fs::exists(flac)) << text;
    EXPECT_EQ(std::system(("flac -t -s '" + flac.string() + "' 2>/dev/null").c_str()), 0);

    // Split into the separator's four stems.
    if (recommended) {
        EXPECT_EQ(p.at("separator"), Value(true)) << text;
        EXPECT_EQ(p.at("split").at("ok"), Value(true)) << text;
        ASSERT_TRUE(p.at("stems").is_array()) << text;
        EXPECT_EQ(p.at("stems").as_array().size(), 4u) << text;
    }

    // Plugins shows the installed engine running, with no error line.
    EXPECT_EQ(p.at("navigated"), Value(true));
    ASSERT_TRUE(p.at("card").is_string()) << text;
    EXPECT_NE(std::string(p.at("card").as_string()).find("Active 1.0.0"), std::string::npos);
    EXPECT_EQ(p.at("alerts"), Value(quarn_json::Array{})) << text;
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << "no screenshot at " << shot;

    // Stopping the demo stops everything it started and removes its run folder.
    EXPECT_EQ(slurp(d / "rc.txt"), "0\n");
    EXPECT_EQ(slurp(d / "after.txt"), "") << "a process of the run outlived it";
    EXPECT_EQ(slurp(d / "left.txt"), "") << "the run folder was left behind";
}

} // namespace
