// One start of the window soak (scripts/window-soak/run): the body of an async function the shell
// runs in the main window after its first page load. It walks what a newcomer does in the first
// minutes, each step through the page's own calls: the engine set up from Home, an audio file
// imported through the native file chooser, agent connections allowed in the native question, a
// batch of takes made in Create, one exported through the native save dialog, and the window
// left alone past the web engine's idle time after the last dialog. What happened is returned as
// JSON; a step that fails says so and the walk goes on.
const g = window.__QUARN_CORE__;
const call = async (channel, args = []) => {
  const r = await fetch(g.url + '/v1/ipc/' + channel, { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' },
    body: JSON.stringify(args) });
  return r.json();
};
const shell = (cmd, args) => window.__WEVO__.core.invoke(cmd, args);
const gesture = (channel, args) => shell('core_gesture', { channel, args });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, ms, every = 250) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(every)) {
    const v = await what();
    if (v) return v;
  }
  return null;
};
const button = (text, root = document) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text) ?? null;
const mainNav = (label) => [...document.querySelectorAll('nav[aria-label="Main"] button')]
  .find((b) => b.querySelector('.nav-label')?.textContent.trim() === label) ?? null;
const brief = (v) => JSON.stringify(v ?? null).slice(0, 160);
const step = async (name, walk) => {
  const t0 = Date.now();
  try {
    out.steps.push({ name, ms: 0, ...(await walk()) });
  } catch (e) {
    out.steps.push({ name, error: String(e) });
  }
  out.steps[out.steps.length - 1].ms = Date.now() - t0;
};
// The bridge still answers: a shell command that every page may call.
const answers = async () => {
  try { await shell('window_is_maximized'); return true; } catch { return false; }
};
const out = { steps: [] };

await step('setup', async () => {
  const choice = (await call('setup:view')).data?.recommendation?.choice ?? null;
  const engineId = choice?.engineId ?? 'vx.quarn.engine.ralvox-ace';
  if (choice) {
    const b = await until(() => { const x = button('Set up recommended'); return x && !x.disabled ? x : null; }, 60000);
    b?.click();
  } else {
    await call('plugins:install', [engineId, '1.0.0']);
  }
  const engine = await until(async () => {
    const e = (await call('engine:info')).data;
    return e?.id === engineId && e.running ? e.id : null;
  }, 180000);
  return engine ? { engine } : { error: 'the engine did not start' };
});

await step('import', async () => {
  mainNav('Library')?.click();
  const r = await gesture('track:import', [{ rightsAcknowledged: true }]);
  return r?.ok ? { trackId: r.data?.id } : { error: brief(r) };
});
await sleep(12000);

await step('agent', async () => {
  mainNav('Settings')?.click();
  const r = await gesture('agent:set-connections', [{ enabled: true }]);
  await call('agent:set-connections', [{ enabled: false }]);
  return r?.ok ? { enabled: r.data?.enabled } : { error: brief(r) };
});
await sleep(12000);

await step('takes', async () => {
  // Four takes queued at once while Create shows them start, run and end.
  mainNav('Create')?.click();
  const prompts = [1, 2, 3, 4].map((n) => `soak take ${n} ${Date.now()}`);
  const queued = await Promise.all(prompts.map((prompt, n) => call('queue:enqueue', [{ prompt,
    durationSec: 6, seed: n + 1, preset: 'turbo-validated', config: { synthModel: 'acestep-v15-turbo' } }])));
  if (!queued.every((r) => r.ok)) return { error: brief(queued.find((r) => !r.ok)) };
  const ended = await until(async () => {
    const entries = ((await call('queue:snapshot')).data?.entries ?? [])
      .filter((e) => prompts.includes(e.request?.prompt));
    return entries.length === prompts.length && entries.every((e) => e.status !== 'pending' && e.status !== 'running')
      ? entries : null;
  }, 240000);
  if (!ended) return { error: 'the takes did not end' };
  return { statuses: ended.map((e) => e.status), trackIds: ended.map((e) => e.job?.result?.trackId ?? null) };
});

await step('export', async () => {
  const take = out.steps.find((s) => s.name === 'takes')?.trackIds?.find(Boolean);
  if (!take) return { error: 'no take to export' };
  const r = await gesture('track:export', [take, { format: 'flac', bits: 16 }]);
  return { answer: brief(r) };
});

// Past the web engine's idle time after the last dialog, checking the bridge now and then.
await step('idle', async () => {
  let answered = 0;
  for (let i = 0; i < 8; i++) {
    await sleep(2000);
    if (await answers()) answered++;
  }
  return { answered };
});
return out;
