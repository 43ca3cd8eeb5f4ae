// The adoption tests' page probe: the body of an async function the shell runs after each
// window's first page load (VEXLO_TEST_PROBE_SCRIPT). __PLAN__ is put in by the test for each
// launch: what to press in the adoption window ("adopt": "begin", "begin-slow" or "look";
// "backup": the backup view's buttons in order) and whether the main window opens the backup
// view ("main": "open").
const plan = __PLAN__;
const inv = (cmd) => window.__WEVO__.core.invoke(cmd, {});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, ms, every = 100) => {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(every)) {
    const v = await what();
    if (v) return v;
  }
  return null;
};
const byId = (id) => document.getElementById(id);
const field = (name) => (document.querySelector(`[data-field="${name}"]`)?.textContent ?? '');
const list = (name) => [...document.querySelectorAll(`[data-list="${name}"] li`)].map((li) => li.textContent);
const out = { url: location.href };

if (location.protocol === 'quarn-adopt:') {
  await until(() => !byId('adopt').hidden || !byId('backup').hidden, 30000);
  out.view = !byId('adopt').hidden ? 'adopt' : !byId('backup').hidden ? 'backup' : null;
  if (out.view === 'adopt') {
    out.backupSize = field('backupSize');
    out.targets = list('targets');
    out.statusBefore = await inv('adopt_status');
    if (plan.adopt === 'begin' || plan.adopt === 'begin-slow') {
      byId('adopt-go').click();
      // A second press while the job runs starts nothing.
      out.secondBegin = await inv('adopt_begin');
      if (plan.adopt === 'begin-slow') {
        out.running = await until(async () => {
          const s = await inv('adopt_status');
          return s.phase === 'running' && s.done > 0 ? s : null;
        }, 60000, 20);
      } else {
        await until(() => field('step').startsWith('Backup verified') || !byId('adopt-error').hidden, 90000);
        out.step = field('step');
        if (!byId('adopt-error').hidden) out.error = field('error');
        out.statusAfter = await inv('adopt_status');
        const bar = document.querySelector('[data-field="bar"]');
        out.bar = [bar.value, bar.max];
      }
    }
  } else if (out.view === 'backup') {
    out.summary = field('backupSummary');
    out.preRestore = byId('pre-restore').hidden ? null : list('preRestoreDirs');
    out.actions = [];
    for (const id of plan.backup ?? []) {
      const result = document.querySelector('[data-field="result"]');
      result.textContent = '';
      byId(id).click();
      out.actions.push(await until(() => result.textContent && !byId(id).disabled && result.textContent, 60000));
    }
  }
  return out;
}

// The main window.
out.available = await inv('library_backup_available');
const g = window.__QUARN_CORE__;
out.library = await until(async () => {
  try {
    const r = await fetch(g.url + '/v1/ipc/library:list', { method: 'POST',
      headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' }, body: '[]' });
    return await r.json();
  } catch (e) {
    return null;
  }
}, 30000, 250);
if (plan.main === 'open') {
  out.opened = await inv('library_backup_open').then(() => 'opened', (e) => String(e));
}
return out;
