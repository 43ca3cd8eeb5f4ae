// The demo road's page probe: the body of an async function that the shell runs in the main
// window after its first page load (VEXLO_TEST_PROBE_SCRIPT); what it returns is written as
// JSON for demo_e2e_test.cpp to check. __SHOT_PORT__ is the port of window_shots.mjs, put in by
// the test's script before the program starts.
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
// The test's loopback helper (window_shots.mjs): pictures, the test engine's hold, the recording's
// marks.
const SHOTS = 'http://127.0.0.1:__SHOT_PORT__';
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
// One take per press, as the road counts them: the demo's profile starts with the features in
// preview on, several takes per generation among them.
localStorage.setItem('quarn.takes.count', '1');

out.catalog = (await call('catalog:list')).data?.plugins?.map((p) => [p.manifest.id, p.manifest.name]) ?? null;
// The program runs with --fixed-machine: every computer gets the same recommendation.
out.choice = (await call('setup:view')).data?.recommendation?.choice ?? null;
if (!out.choice) return out;
const engineId = out.choice.engineId;
// Home's set-up card, as a user presses it.
const setUp = await until(() => { const b = button('Set up recommended'); return b && !b.disabled ? b : null; }, 60000);
out.clicked = !!setUp;
setUp?.click();
out.installed = await until(async () => {
  const l = (await call('plugins:list')).data ?? [];
  const active = (id) => l.some((p) => p.id === id && p.activeVersion === '1.0.0');
  return active(engineId) && active(SEPARATOR) ? l : null;
}, 120000);
out.engine = await until(async () => {
  const e = (await call('engine:info')).data;
  return e?.id === engineId && e.running && e.runtime ? { id: e.id, running: e.running } : null;
}, 60000);
out.home = await until(() => {
  const s = document.querySelector('.home .status')?.dataset.state;
  return s === 'ready' ? s : null;
}, 20000);

// A take, queued and run on the installed engine, long enough for a section of it to be replaced
// later, in the key and tempo asked.
const prompt = 'demo road take';
// With the model the preset runs on, as Create sends it: a recipe names the take's model.
out.enqueued = await call('queue:enqueue', [{ prompt, durationSec: 16, seed: 3, preset: 'turbo-validated',
                                               config: { synthModel: 'acestep-v15-turbo', bpm: 90, keyscale: 'A minor' } }]);
out.queued = out.enqueued.ok;
out.take = await until(async () => {
  const e = ((await call('queue:snapshot')).data?.entries ?? []).find((x) => x.request?.prompt === prompt);
  return e && e.status !== 'pending' && e.status !== 'running' ? { status: e.status, trackId: e.job?.result?.trackId ?? null } : null;
}, 120000);
// Heard: Library, the take's play button, the bottom player, played to its end while the test
// records the sound server's sink. Media starts only on the user's activation, so the click
// waits for a real key press (the test presses F8 in the window).
const hear = async (id) => {
  const name = ((await call('library:list')).data ?? []).find((t) => t.id === id)?.name;
  mainNav('Library')?.click();
  // A song page left open there: its own "Library" leads back to the list.
  (await until(() => button('Library', document.querySelector('[data-view="library"] .song-page') ?? document.createElement('div')), 2000))?.click();
  const play = await until(() => document.querySelector(`button[aria-label="Play ${name}"]`), 20000);
  if (!play) return { name, error: 'no play button' };
  let mark = null;
  const a = await new Promise((resolve) => {
    setTimeout(() => resolve('no key press in 60 s'), 60000);
    const onKey = (e) => {
      if (e.key !== 'F8' || !e.isTrusted) return;
      window.removeEventListener('keydown', onKey, true);
      // The press on the system's clock, which the test's helper reads too.
      const pressedAt = performance.timeOrigin + performance.now();
      play.click();
      // Where the sink's recording stands and when, asked right after the press: the test
      // places the press in the recording that long before the mark.
      mark = fetch(`${SHOTS}/mark`).then((r) => r.json())
        .then((m) => ({ bytes: m.bytes, at: m.at, pressedAt }))
        .catch((e) => ({ error: String(e) }));
      resolve([...document.querySelectorAll('audio')].find((el) => el.src.includes('quarn-track')) ?? null);
    };
    window.addEventListener('keydown', onKey, true);
  });
  if (typeof a === 'string') return { name, error: a };
  if (!a) return { name, error: 'no player' };
  const ended = new Promise((r) => a.addEventListener('ended', () => r(true), { once: true }));
  const started = await until(() => (a.error ? { error: a.error.code } : !a.paused && a.currentTime > 0.2
    ? { playing: true } : null), 20000);
  const result = { name, src: a.currentSrc, ...(started ?? { error: 'never played' }), mark: await mark };
  if (started?.playing) {
    // Played through, as the user hears it; the test measures the recording over its length.
    result.ended = await Promise.race([ended, sleep(60000 + a.duration * 1000).then(() => false)]);
    result.duration = a.duration;
  }
  result.at = a.currentTime;
  a.pause();
  return result;
};
const trackId = out.take?.trackId;
if (trackId) {
  // The take's audio as the Core serves it.
  const r = await fetch(g.url + '/v1/media/track/' + encodeURIComponent(trackId), {
    headers: { authorization: 'Bearer ' + g.token } });
  const bytes = new Uint8Array(await r.arrayBuffer());
  out.media = { status: r.status, bytes: bytes.length,
                head: String.fromCharCode(...bytes.slice(0, 4)) + String.fromCharCode(...bytes.slice(8, 12)) };
  out.heard = await hear(trackId);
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
  // Split by the separator the set-up installed.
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

// The road of the generation queue, in the Create view as a user walks it.
// A picture of the window as it is now, taken by the test's loopback helper once the page drew.
const shot = async (name) => {
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  try { return await (await fetch(`${SHOTS}/shot/${name}`)).json(); } catch (e) { return { ok: false, error: String(e) }; }
};
// Holds the test engine's takes (none ends while held) or lets them end again, through the
// test's loopback helper.
const holdTakes = async (on) => {
  try { return (await (await fetch(`${SHOTS}/hold/${on ? 'on' : 'off'}`)).json()).ok === true; } catch { return false; }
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
// The page's queue takes one change at a time and refuses another while one is in flight; its
// panel's buttons are disabled meanwhile, so a press waits for them.
const queueIdle = () => {
  const p = panel();
  const bs = p ? [...p.querySelectorAll('.controls button'), button('Clear finished', p)].filter(Boolean) : [];
  return bs.length > 0 && bs.every((b) => !b.disabled);
};
const pressWhenIdle = async (find) => {
  const b = await until(() => (queueIdle() ? find() : null), 20000);
  b?.click();
  return !!b;
};
const pendingButton = (label) => button(label, panel()?.querySelector('ol.pending') ?? document.createElement('div'));
const openRecent = () => {
  const recent = panel()?.querySelector('details.recent');
  if (recent && !recent.open) recent.querySelector('summary')?.click();
  return recent ?? null;
};
// A road's answer, or where it threw, so that one road's fault leaves the others' answers.
const road = async (walk) => {
  try { return await walk(); } catch (e) { return { error: `threw ${e}`, stack: String(e?.stack ?? '') }; }
};
const phaseTimes = () => [...(progressView()?.querySelectorAll('[aria-label="Generation phases"] .time') ?? [])].map(text);
if (out.engine) {
  // A take queued and started, with a second one waiting behind it, then "Stop current" pressed
  // while the first runs: its card says it stopped and its timings stand still.
  out.stopped = await road(async () => {
    const PROMPT = 'demo stopped take';
    mainNav('Create')?.click();
    if (!(await until(() => setPrompt(PROMPT), 20000))) return { error: 'no prompt box' };
    const ours = async () => (await snapshot()).entries.filter((e) => e.request?.prompt === PROMPT);
    const r = {};
    // The test engine keeps its takes from ending until the stop has landed, so that the first
    // take is still sketching the song, the phase it stands in, when "Stop current" reaches it.
    r.held = await holdTakes(true);
    if (!r.held) return { ...r, error: 'the test engine did not hold its takes' };
    try {
      for (let n = 1; n <= 2; n++) {
        const act = await until(() => (queueIdle() ? enabledAction() : null), 30000);
        if (!act) return { ...r, error: `no Generate button for take ${n}` };
        act.click();
        if (!(await until(async () => (await ours()).length >= n, 20000))) return { ...r, error: `take ${n} was not queued` };
      }
      const stop = await until(() => {
        const b = button('Stop current', panel() ?? document);
        const live = text(progressView()?.querySelector('[role="status"]'));
        return b && !b.disabled && live === 'Sketching the song' && phaseTimes().length > 0 ? [b, live] : null;
      }, 60000, 50);
      if (!stop) {
        return { ...r, error: 'no take sketching the song to stop', live: text(progressView()?.querySelector('[role="status"]')),
          statuses: (await ours()).map((e) => e.status) };
      }
      r.running = stop[1];
      stop[0].click();
      r.queue = await until(async () => {
        const s = await snapshot();
        const es = s.entries.filter((e) => e.request?.prompt === PROMPT);
        return s.paused && !es.some((e) => e.status === 'running')
          ? { statuses: es.map((e) => e.status), pauseReason: s.pauseReason ?? null } : null;
      }, 30000);
    } finally {
      r.released = await holdTakes(false);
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
    await pressWhenIdle(() => pendingButton('Remove'));
    r.removed = await until(() => text(panel()?.querySelector('.removed')) || null, 20000);
    r.left = (await ours()).map((e) => e.status);
    await pressWhenIdle(() => button('Resume', panel() ?? document));
    r.resumed = await until(async () => ((await snapshot()).paused ? null : true), 20000);
    return r;
  });

  // A blind A/B pair: both takes run, the pair is revealed, the user likes B and dislikes A in
  // the recent results, and Library shows both ratings with what tells the two takes apart.
  out.blind = await road(async () => {
    const PROMPT = 'demo blind pair';
    if (!setPrompt(PROMPT)) return { error: 'no prompt box' };
    const queueBlind = await until(() => {
      if (!queueIdle()) return null;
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
    // As the Core keeps them, once both ratings are written.
    const ratings = async () => {
      const tracks = (await call('library:list')).data ?? [];
      return ['A', 'B'].map((l) => tracks.find((t) => t.id === pair.get(l)?.job?.result?.trackId)?.rating ?? null);
    };
    r.ratings = (await until(async () => { const v = await ratings(); return v.every((x) => x === 1 || x === -1) ? v : null; }, 20000)) ?? (await ratings());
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
  });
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
// The screen as the user sees it, on Plugins.
out.pluginsShot = await shot('demo-plugins');

// The newcomer's first take made anew from: the test tone engine installed from Plugins and chosen
// in Settings, Engine; on the take's song page Extend, Cover, and Replace section over 0:07 to
// 0:13; the replaced take heard to its end.
if (trackId) {
  out.derive = await road(async () => {
    const TONE = 'vx.quarn.engine.demo-tone';
    const viewOf = (id) => document.querySelector(`[data-view="${id}"]`);
    const r = {};
    const install = await until(() => {
      const card = viewOf('plugins')?.querySelector(`[data-plugin="${TONE}"]`);
      const b = card ? button('Install', card) : null;
      return b && !b.disabled ? b : null;
    }, 30000);
    if (!install) return { error: 'no Install on the tone engine\'s card' };
    install.click();
    r.installed = !!(await until(async () => ((await call('plugins:list')).data ?? [])
      .some((p) => p.id === TONE && p.activeVersion === '1.0.0'), 120000));
    mainNav('Settings')?.click();
    (await until(() => viewOf('settings')?.querySelector('button.card[data-section="engine"]'), 20000))?.click();
    const choose = await until(() => [...(viewOf('settings')?.querySelectorAll('button[role="radio"]') ?? [])]
      .find((b) => text(b.querySelector('.name')) === 'Test tone engine (cover, extend, replace)'), 30000);
    if (!choose) return { ...r, error: 'no tone engine to choose in Settings' };
    choose.click();
    // The engine of new takes from now on; it starts when a take first needs it.
    r.chosen = await until(async () => ((await call('engine:info')).data?.id === TONE ? true : null), 60000);
    // The doctor's first line on this machine, which has no graphics device.
    const doctor = () => [...(viewOf('settings')?.querySelectorAll('section.doctor li') ?? [])].map(text);
    (await until(() => button('Refresh', viewOf('settings')?.querySelector('section.doctor') ?? document.createElement('div')), 10000))?.click();
    r.doctor = await until(() => { const l = doctor(); return l.length === 3 && l[1].startsWith(`Engine: ${TONE}`) ? l : null; }, 20000) ?? doctor();

    // The take's song page, as Library's details open it with the song page switched on.
    for (const gate of ['songPage', 'extendDialog', 'coverDialog', 'replaceSection']) localStorage.setItem(`quarn.gate.${gate}`, '1');
    const name = ((await call('library:list')).data ?? []).find((t) => t.id === trackId)?.name;
    mainNav('Library')?.click();
    (await until(() => button('Library', viewOf('library')?.querySelector('.song-page') ?? document.createElement('div')), 2000))?.click();
    (await until(() => document.querySelector(`button[aria-label="Show details for ${name}"]`), 20000))?.click();
    const page = () => viewOf('library')?.querySelector('section.song-page') ?? null;
    const action = (label) => {
      const b = button(label, page()?.querySelector('[aria-label="Song actions"]') ?? document.createElement('div'));
      return b && !b.disabled ? b : null;
    };
    if (!(await until(() => action('Extend') && action('Cover'), 30000))) {
      return { ...r, error: 'no song page offering Extend and Cover', actions: [...(page()?.querySelectorAll('[aria-label="Song actions"] button') ?? [])].map((b) => [text(b), b.disabled, b.title]) };
    }
    // Its badges: the detected tempo and key of the take.
    r.chips = await until(() => {
      const chips = [...(page()?.querySelectorAll('ul.chips li.chip') ?? [])].map(text);
      return chips.some((c) => c.startsWith('BPM')) && chips.some((c) => c.startsWith('Key')) ? chips : null;
    }, 30000);
    const snapshotEntries = async () => (await call('queue:snapshot')).data?.entries ?? [];
    const ofTake = (operation) => async () => (await snapshotEntries()).filter((e) => e.request?.kind === 'derive'
      && e.request?.operation === operation && e.request?.parentTrackId === trackId);
    const status = () => text(document.querySelector('.derive-status [role="status"]'));
    // One derived take: its dialog opened from the song page, sent, the take waited for.
    const derive = async (operation, open, dialogTitle, fill, submit) => {
      const entries = ofTake(operation);
      const before = (await entries()).length;
      const opened = open();
      if (!opened) return { error: `no ${operation} to open` };
      const dialog = await until(() => document.getElementById(dialogTitle)?.closest('[role="dialog"]'), 20000);
      if (!dialog) return { error: `no ${operation} dialog` };
      fill?.(dialog);
      // Pressed until the dialog takes it: it says so while the take's fingerprint is still read.
      let alert = '';
      const sent = await until(() => {
        if (!dialog.isConnected) return true;
        alert = text(dialog.querySelector('[role="alert"]'));
        button(submit, dialog)?.click();
        return null;
      }, 20000);
      if (!sent) return { error: `the ${operation} dialog did not send`, alert };
      const said = await until(() => { const t = status(); return t.includes('planned') || t.includes('failed') || t.includes('refused') ? t : null; }, 30000);
      const done = await until(async () => {
        const es = await entries();
        const e = es.length > before ? es[es.length - 1] : null;
        return e && e.status !== 'pending' && e.status !== 'running' ? e : null;
      }, 120000);
      return { said, status: done?.status ?? null, trackId: done?.job?.result?.trackId ?? null, error: done?.error ?? undefined };
    };
    const press = (label) => () => { const b = action(label); b?.click(); return !!b; };
    r.extend = await derive('extend', press('Extend'), 'extend-title', null, 'Extend');
    r.cover = await derive('cover', press('Cover'), 'cover-title', null, 'Make cover');
    // The section from 0:07 to 0:13, chosen on the waveform with the keyboard.
    const wave = page()?.querySelector(`[role="slider"][aria-label="Select a region of ${name}"]`);
    const key = (k, shiftKey = false) => wave.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true }));
    if (wave) {
      key('Home');
      for (let i = 0; i < 7; i++) key('ArrowRight');
      for (let i = 0; i < 6; i++) key('ArrowRight', true);
      r.region = await until(() => wave.getAttribute('aria-valuetext')?.startsWith('Region') ? wave.getAttribute('aria-valuetext') : null, 5000);
    }
    const NEW_STYLE = 'demo new bridge';
    r.replace = await derive('repaint', press('Replace section'), 'replace-title', (dialog) => {
      const style = [...dialog.querySelectorAll('label.field')].find((l) => text(l).startsWith('Describe the new style'))?.querySelector('textarea');
      if (!style) return;
      style.value = NEW_STYLE;
      style.dispatchEvent(new Event('input', { bubbles: true }));
    }, 'Replace section');
    if (r.replace.trackId) {
      // What was asked and what came back: the plan's section and the two takes' frames.
      const wav = async (id) => {
        const res = await fetch(g.url + '/v1/media/track/' + encodeURIComponent(id), { headers: { authorization: 'Bearer ' + g.token } });
        return new Uint8Array(await res.arrayBuffer());
      };
      const dataOf = (b) => {
        const v = new DataView(b.buffer);
        for (let at = 12; at + 8 <= b.length;) {
          const id = String.fromCharCode(...b.slice(at, at + 4));
          const size = v.getUint32(at + 4, true);
          if (id === 'data') return b.subarray(at + 8, at + 8 + size);
          at += 8 + size + (size % 2);
        }
        return new Uint8Array();
      };
      const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
      const src = dataOf(await wav(trackId));
      const out2 = dataOf(await wav(r.replace.trackId));
      const at = (sec) => Math.round(sec * 48000) * 4;
      r.replace.bytes = { source: src.length, replaced: out2.length,
                          before: same(src.subarray(0, at(7)), out2.subarray(0, at(7))),
                          after: same(src.subarray(at(13)), out2.subarray(at(13))),
                          section: same(src.subarray(at(7), at(13)), out2.subarray(at(7), at(13))) };
      r.heard = await hear(r.replace.trackId);
    }
    return r;
  });
}
return out;
