// The demo road under Xvfb and a private D-Bus session: `scripts/demo/run` on a fresh profile
// starts the program beside its own signed catalog; a page probe in the program's window reads
// the catalog, presses Home's "Set up recommended", waits for the engine to run, queues a take
// and waits for it, plays it in the bottom player, copies its recipe and pastes it back into
// Create, exports it through the native save dialog (answered by the test's GTK module) and
// splits it into stems. In Create it then stops a running take with "Stop current" and removes
// the one waiting, and queues, reveals and rates a blind A/B pair whose verdict Library shows;
// last it opens Plugins. Pictures of the window are saved on the way (window_shots.mjs, asked by
// the probe) and of Plugins at the end. Stopping the script leaves no process and no file of
// the run.
#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
// The first truthy answer of `what`, asked every `every` ms for at most `ms`; null after that.
const until = async (what, ms, every = 250) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(every)) {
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

// The road of the generation queue, in the Create view as a user walks it.
const SHOTS = 'http://127.0.0.1:__SHOT_PORT__';
// A picture of the window as it is now, taken by the test's loopback helper once the page drew.
const shot = async (name) => {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  try { return await (await fetch(`${SHOTS}/shot/${name}`)).json(); } catch (e) { return { ok: false, error: String(e) }; }
};
const snapshot = async () => (await call('queue:snapshot')).data ?? { entries: [] };
const createView = () => document.querySelector('[data-view="generate"]');
const panel = () => document.querySelector('section.queue-panel');
const progressView = () => createView()?.querySelector('section[aria-label="Generation in progress"]') ?? null;
const setPrompt = (value) => {
  const box = createView()?.querySelector('textarea[id$="-text"]');
  if (!box) return false;
  box.value = value;
  box.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
};
// The Create view's own action, named "Generate" or, while takes run or wait, "Add to queue".
const enabledAction = () => {
  const b = button('Generate', createView() ?? document) ?? button('Add to queue', createView() ?? document);
  return b && !b.disabled ? b : null;
};
const openRecent = () => {
  const recent = panel()?.querySelector('details.recent');
  if (recent && !recent.open) recent.querySelector('summary')?.click();
  return recent ?? null;
};
const phaseTimes = () => [...(progressView()?.querySelectorAll('[aria-label="Generation phases"] .time') ?? [])].map(text);
if (out.engine) {
  // A take queued and started, with a second one waiting behind it, then "Stop current" pressed
  // while the first runs: its card says it stopped and its timings stand still.
  out.stopped = await (async () => {
    const PROMPT = 'demo stopped take';
    mainNav('Create')?.click();
    if (!(await until(() => setPrompt(PROMPT), 20000))) return { error: 'no prompt box' };
    const done = new Set(); // takes of a round that ended before the stop reached them
    const ours = async () => (await snapshot()).entries.filter((e) => e.request?.prompt === PROMPT && !done.has(e.id));
    const r = { rounds: 0 };
    // The test engine makes a take in about two seconds; should the page be held up for longer
    // than that, the stop reaches the second take or none, which is right but not this road, and
    // the road starts again with two new takes.
    while (r.rounds < 3) {
      r.rounds++;
      for (let n = 1; n <= 2; n++) {
        const act = await until(enabledAction, 30000);
        if (!act) return { ...r, error: `no Generate button for take ${n}` };
        act.click();
        if (!(await until(async () => (await ours()).length >= n, 20000))) return { ...r, error: `take ${n} was not queued` };
      }
      const stop = await until(() => {
        const b = button('Stop current', panel() ?? document);
        const live = text(progressView()?.querySelector('[role="status"]'));
        return b && !b.disabled && live && !live.startsWith('Stopped') && phaseTimes().length > 0 ? [b, live] : null;
      }, 60000, 50);
      if (!stop) return { ...r, error: 'no running take to stop', statuses: (await ours()).map((e) => e.status) };
      r.running = stop[1];
      stop[0].click();
      r.queue = await until(async () => {
        const s = await snapshot();
        const es = s.entries.filter((e) => e.request?.prompt === PROMPT && !done.has(e.id));
        return s.paused && !es.some((e) => e.status === 'running')
          ? { statuses: es.map((e) => e.status), pauseReason: s.pauseReason ?? null } : null;
      }, 30000);
      if (r.queue?.statuses[0] !== 'done') break;
      // A take the stop missed and left waiting goes too, so that the next round is alone.
      button('Remove', panel()?.querySelector('ol.pending') ?? document.createElement('div'))?.click();
      if (!(await until(async () => ((await ours()).some((e) => e.status === 'pending') ? null : true), 20000))) return { ...r, error: 'no removal' };
      for (const e of await ours()) done.add(e.id);
      button('Resume', panel() ?? document)?.click();
      if (!(await until(async () => ((await snapshot()).paused ? null : true), 20000))) return { ...r, error: 'no resume' };
    }
    // Where the take said what it was doing, it now says how it ended.
    r.status = await until(() => { const t = text(progressView()?.querySelector('[role="status"]')); return t.startsWith('Stopped') ? t : null; }, 20000);
    r.ended = text(progressView()?.querySelector('.ended'));
    r.stopButton = !!button('Stop', progressView() ?? document);
    r.times = phaseTimes();
    // Read again after another round trip to the Core and two seconds of the page's own clock.
    await snapshot();
    const from = performance.now();
    await until(() => performance.now() >= from + 2000, 20000);
    await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
    r.timesLater = phaseTimes();
    r.badge = text(panel()?.querySelector('header .badge'));
    r.reason = text(panel()?.querySelector('.reason'));
    r.waiting = text(panel()?.querySelector('.waiting'));
    r.resumable = !!button('Resume', panel() ?? document);
    progressView()?.scrollIntoView({ block: 'start' });
    r.shot = await shot('demo-stopped-take');
    r.recent = await until(() => {
      const rows = [...(openRecent()?.querySelectorAll('ul[aria-label="Recent results"] li .status') ?? [])].map(text);
      return rows.includes('Stopped') ? rows : null;
    }, 20000);
    panel()?.scrollIntoView({ block: 'start' });
    r.panelShot = await shot('demo-stopped-queue');
    // The take left waiting is removed, and the panel names it; Resume lets the queue run again.
    button('Remove', panel()?.querySelector('ol.pending') ?? document.createElement('div'))?.click();
    r.removed = await until(() => text(panel()?.querySelector('.removed')) || null, 20000);
    r.left = (await ours()).map((e) => e.status);
    button('Resume', panel() ?? document)?.click();
    r.resumed = await until(async () => ((await snapshot()).paused ? null : true), 20000);
    return r;
  })();

  // A blind A/B pair: both takes run, the pair is revealed, the user likes B and dislikes A in
  // the recent results, and Library shows both ratings with what tells the two takes apart.
  out.blind = await (async () => {
    const PROMPT = 'demo blind pair';
    if (!setPrompt(PROMPT)) return { error: 'no prompt box' };
    const queueBlind = await until(() => {
      const b = button('Queue blind A/B', createView()?.querySelector('section.blind') ?? document.createElement('div'));
      return b && !b.disabled ? b : null;
    }, 30000);
    if (!queueBlind) return { error: 'no blind check' };
    queueBlind.click();
    const pairOf = async () => (await snapshot()).entries.filter((e) => e.comparison && e.request?.prompt === PROMPT);
    const r = {};
    r.pair = await until(async () => {
      const es = await pairOf();
      return es.length === 2 && es.every((e) => e.status !== 'pending' && e.status !== 'running')
        ? es.map((e) => [e.comparison.blindLabel, e.status]) : null;
    }, 120000);
    if (!r.pair) return { ...r, error: 'the pair did not finish', statuses: (await pairOf()).map((e) => e.status) };
    const reveal = await until(() => [...(openRecent()?.querySelectorAll('button') ?? [])]
      .find((b) => (b.getAttribute('aria-label') ?? '').startsWith('Reveal finished A/B 1: ') && !b.disabled), 20000);
    if (!reveal) return { ...r, error: 'no reveal button' };
    reveal.click();
    r.revealed = await until(async () => { const es = await pairOf(); return es.every((e) => e.comparison.revealed) ? true : null; }, 20000);
    const pair = new Map((await pairOf()).map((e) => [e.comparison.blindLabel, e]));
    const rowOf = (label) => [...(panel()?.querySelectorAll('ul[aria-label="Recent results"] li') ?? [])]
      .find((li) => text(li.querySelector('.status')) === `Candidate ${label} · Done`) ?? null;
    const press = async (label, verdict) => {
      const b = await until(() => rowOf(label)?.querySelector(`button[aria-label="${verdict}"]`), 20000);
      b?.click();
      return !!b && !!(await until(() => rowOf(label)?.querySelector(`button[aria-label="${verdict}"]`)?.getAttribute('aria-pressed') === 'true', 20000));
    };
    r.liked = await press('B', 'Like');
    r.disliked = await press('A', 'Dislike');
    const tracks = (await call('library:list')).data ?? [];
    r.ratings = ['A', 'B'].map((l) => tracks.find((t) => t.id === pair.get(l)?.job?.result?.trackId)?.rating ?? null);
    panel()?.querySelector('ul[aria-label="Recent results"]')?.scrollIntoView({ block: 'center' });
    r.recentShot = await shot('demo-blind-verdict-recent');
    mainNav('Library')?.click();
    // The song page of the recipe road is still open there: its own "Library" leads back to the list.
    (await until(() => button('Library', document.querySelector('[data-view="library"]') ?? document.createElement('div')), 5000))?.click();
    const rowIn = (label) => [...document.querySelectorAll('[data-view="library"] li[aria-posinset] [role="group"]')]
      .filter((g) => g.getClientRects().length > 0 && [...g.querySelectorAll('.meta .badge')].some((b) => text(b) === `Candidate ${label}`));
    if (!(await until(() => rowIn('A').length === 1 && rowIn('B').length === 1, 20000))) return { ...r, error: 'no Library rows of the pair' };
    r.library = Object.fromEntries(['A', 'B'].map((label) => {
      const row = rowIn(label)[0];
      const entry = pair.get(label);
      const verdict = label === 'B' ? 'Like' : 'Dislike';
      const given = row.querySelector(`button[aria-label^="${verdict} "]`);
      return [label, { name: text(row.querySelector('.name')), badges: [...row.querySelectorAll('.meta .badge')].map(text),
                       preset: entry?.request?.preset ?? null, steps: entry?.request?.config?.steps ?? null,
                       pressed: given?.getAttribute('aria-pressed') ?? null,
                       opacity: given ? getComputedStyle(given).opacity : null }];
    }));
    r.libraryShot = await shot('demo-blind-verdict-library');
    return r;
  })();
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
    const fs::path out = QUARN_E2E_OUT;
    const fs::path shot = out / "demo-plugins.png";
    // The pictures the probe asks the test's loopback helper for on its way.
    const std::vector<std::string> road_shots{"demo-stopped-take", "demo-stopped-queue",
                                              "demo-blind-verdict-recent",
                                              "demo-blind-verdict-library"};
    fs::remove(shot);
    for (const auto& name : road_shots)
        fs::remove(out / (name + ".png"));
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
        "\n"
        // The helper that pictures the display when the probe asks; the probe learns its port.
        "node " QUARN_SOURCE_DIR "/desktop/tests/window_shots.mjs " +
        out.string() + " > " + (d / "shots.txt").string() + " & shots=$!\n" +
        "for i in $(seq 1 100); do [ -s " + (d / "shots.txt").string() +
        " ] && break; sleep 0.1; done\n"
        "sed -i \"s/__SHOT_PORT__/$(head -n1 " +
        (d / "shots.txt").string() + ")/\" " + (d / "probe.js").string() +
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
        "kill -TERM $shots; wait $shots\n"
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

    const auto shot_taken = [&](const Value& answer, const std::string& name) {
        EXPECT_EQ(answer.at("ok"), Value(true)) << name << ": " << text;
        const fs::path file = out / (name + ".png");
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << "no screenshot at " << file;
    };

    // "Stop current", pressed while the first of two queued takes ran: the take is cancelled,
    // the queue pauses with its reason, and the take's card says how it ended.
    ASSERT_TRUE(p.at("stopped").is_object()) << text;
    const auto& stopped = p.at("stopped");
    EXPECT_FALSE(stopped.as_object().contains("error")) << text;
    if (stopped.at("rounds") != Value(1))
        std::cerr << "note: the engine finished a take before the stop reached it; the road ran "
                  << quarn_json::to_string(stopped.at("rounds")) << " times\n";
    ASSERT_TRUE(stopped.at("queue").is_object()) << text;
    EXPECT_EQ(stopped.at("queue").at("statuses"),
              Value(quarn_json::Array{Value("cancelled"), Value("pending")}))
        << text;
    EXPECT_EQ(stopped.at("queue").at("pauseReason"),
              Value("Current take stopped. Resume when ready."));
    ASSERT_TRUE(stopped.at("status").is_string()) << text;
    // In place of the phase it was in ("Sketching the song" becomes "Stopped while sketching
    // the song").
    const std::string running(stopped.at("running").as_string());
    ASSERT_FALSE(running.empty()) << text;
    std::string was = running;
    was[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(was[0])));
    EXPECT_EQ(stopped.at("status"), Value("Stopped while " + was)) << text;
    EXPECT_EQ(stopped.at("ended"), Value("Take cancelled"));
    EXPECT_EQ(stopped.at("stopButton"), Value(false)) << "a stopped take still offers Stop";
    // Its timer stands still.
    ASSERT_TRUE(stopped.at("times").is_array()) << text;
    EXPECT_FALSE(stopped.at("times").as_array().empty()) << text;
    EXPECT_EQ(stopped.at("timesLater"), stopped.at("times")) << text;
    // The paused queue says so, why, and that the waiting take starts on Resume.
    EXPECT_EQ(stopped.at("badge"), Value("Paused"));
    EXPECT_EQ(stopped.at("reason"), Value("Current take stopped. Resume when ready."));
    EXPECT_EQ(stopped.at("waiting"),
              Value("The queue is paused: waiting takes start when you press Resume."));
    EXPECT_EQ(stopped.at("resumable"), Value(true));
    ASSERT_TRUE(stopped.at("recent").is_array()) << text;
    EXPECT_EQ(stopped.at("recent").as_array()[0], Value("Stopped")) << "newest first: " << text;
    shot_taken(stopped.at("shot"), "demo-stopped-take");
    shot_taken(stopped.at("panelShot"), "demo-stopped-queue");
    // The waiting take, removed, is named as removed; Resume runs the queue again.
    EXPECT_EQ(stopped.at("removed"),
              Value("Removed \u201cdemo stopped take\u201d from the queue."));
    EXPECT_EQ(stopped.at("left"), Value(quarn_json::Array{Value("cancelled")})) << text;
    EXPECT_EQ(stopped.at("resumed"), Value(true)) << text;

    // A blind pair: both takes done, revealed, rated in the recent results; Library shows the
    // ratings, filled without hovering, and tells the two takes apart by candidate, preset and
    // steps.
    ASSERT_TRUE(p.at("blind").is_object()) << text;
    const auto& blind = p.at("blind");
    EXPECT_FALSE(blind.as_object().contains("error")) << text;
    EXPECT_EQ(blind.at("pair"),
              Value(quarn_json::Array{Value(quarn_json::Array{Value("A"), Value("done")}),
                                      Value(quarn_json::Array{Value("B"), Value("done")})}))
        << text;
    EXPECT_EQ(blind.at("revealed"), Value(true)) << text;
    EXPECT_EQ(blind.at("liked"), Value(true)) << text;
    EXPECT_EQ(blind.at("disliked"), Value(true)) << text;
    EXPECT_EQ(blind.at("ratings"), Value(quarn_json::Array{Value(-1), Value(1)})) << text;
    shot_taken(blind.at("recentShot"), "demo-blind-verdict-recent");
    ASSERT_TRUE(blind.at("library").is_object()) << text;
    const auto& rows = blind.at("library");
    for (const std::string label : {"A", "B"}) {
        SCOPED_TRACE("candidate " + label);
        const auto& row = rows.at(label);
        EXPECT_EQ(row.at("pressed"), Value("true")) << text;
        EXPECT_EQ(row.at("opacity"), Value("1")) << text;
        const auto& badges = row.at("badges").as_array();
        const auto shows = [&](const std::string& what) {
            return std::find(badges.begin(), badges.end(), Value(what)) != badges.end();
        };
        EXPECT_TRUE(shows("Candidate " + label)) << text;
        ASSERT_TRUE(row.at("preset").is_string()) << text;
        EXPECT_TRUE(shows(std::string(row.at("preset").as_string()))) << text;
        EXPECT_TRUE(shows(std::to_string(row.at("steps").to_number<int>()) + " steps")) << text;
    }
    // One prompt, one name: what tells them apart is in their badges.
    EXPECT_EQ(rows.at("A").at("name"), rows.at("B").at("name")) << text;
    EXPECT_NE(rows.at("A").at("badges"), rows.at("B").at("badges")) << text;
    shot_taken(blind.at("libraryShot"), "demo-blind-verdict-library");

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
