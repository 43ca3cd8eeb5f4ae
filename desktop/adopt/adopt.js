// The adoption page: every number, path and error text comes from the shell's commands; the
// page holds the wording and nothing else.
'use strict';
(() => {
  const invoke = (cmd) => window.__WEVO__.core.invoke(cmd, {});
  const byId = (id) => document.getElementById(id);
  const setField = (name, text) => {
    for (const el of document.querySelectorAll(`[data-field="${name}"]`)) el.textContent = text;
  };
  const setList = (name, lines) => {
    for (const el of document.querySelectorAll(`[data-list="${name}"]`)) {
      el.replaceChildren(...lines.map((line) => {
        const li = document.createElement('li');
        li.textContent = line;
        return li;
      }));
    }
  };
  const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
  const size = (v) => {
    if (!isNumber(v)) return 'unknown';
    const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
    let n = v;
    let u = 0;
    while (n >= 1024 && u < units.length - 1) {
      n /= 1024;
      u += 1;
    }
    if (u === 0) return `${n} bytes`;
    return `${n < 10 ? n.toFixed(1) : Math.round(n).toString()} ${units[u]}`;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const go = byId('adopt-go');
  const quit = byId('adopt-quit');
  const showError = (text) => {
    byId('adopt-progress').hidden = true;
    byId('adopt-error').hidden = false;
    setField('error', text || 'Unknown error.');
    go.textContent = 'Try again';
    go.disabled = false;
    quit.disabled = false;
  };
  const poll = async () => {
    for (;;) {
      let s;
      try {
        s = await invoke('adopt_status');
      } catch (e) {
        showError(String(e));
        return;
      }
      if (s.phase === 'failed') {
        showError(s.error);
        return;
      }
      const bar = document.querySelector('[data-field="bar"]');
      bar.max = Math.max(1, isNumber(s.total) ? s.total : 0);
      bar.value = isNumber(s.done) ? s.done : 0;
      setField('step', s.step);
      if (s.phase === 'done') {
        setField('step', 'Backup verified. Opening Quarn…');
        return;
      }
      await sleep(250);
    }
  };
  const adoptView = (v) => {
    byId('adopt').hidden = false;
    setField('backupSize', size(v.backupBytes));
    setList('targets', (v.targets || []).map((t) => {
      if (!isNumber(t.bytes)) return t.dir;
      const free = isNumber(t.free) ? `, ${size(t.free)} free there` : '';
      return `${t.dir} (${size(t.bytes)}${free})`;
    }));
    quit.addEventListener('click', () => invoke('adopt_quit').catch(() => {}));
    go.addEventListener('click', async () => {
      go.disabled = true;
      quit.disabled = true;
      byId('adopt-error').hidden = true;
      byId('adopt-progress').hidden = false;
      setField('errorTitle', 'The backup did not finish');
      try {
        await invoke('adopt_begin');
      } catch (e) {
        showError(String(e));
        return;
      }
      poll();
    });
    if (v.problem) {
      showError(v.problem);
      setField('errorTitle', 'The backup cannot start');
    }
    go.focus();
  };
  const backupView = (v) => {
    byId('backup').hidden = false;
    const when = v.createdAt ? new Date(v.createdAt).toLocaleString() : 'an unknown date';
    setField('backupSummary', `Made on ${when}, ${size(v.backupBytes)}, in ${v.backupDir || ''}.`);
    setField('backupSize', size(v.backupBytes));
    if (v.preRestore) {
      byId('pre-restore').hidden = false;
      setList('preRestoreDirs', v.preRestore.dirs || []);
      setField('preRestoreSize', size(v.preRestore.bytes));
      setField('preRestoreNote', v.preRestore.note || '');
    }
    const actions = [
      [byId('backup-restore'), 'backup_restore'],
      [byId('backup-delete'), 'backup_delete'],
      [byId('pre-restore-delete'), 'pre_restore_delete'],
    ];
    const enable = (on) => { for (const [b] of actions) b.disabled = !on; };
    for (const [button, cmd] of actions) {
      button.addEventListener('click', async () => {
        enable(false);
        let reply;
        try {
          reply = await invoke(cmd);
        } catch (e) {
          reply = { ok: false, message: String(e) };
        }
        byId('backup-result').hidden = false;
        setField('result', reply.message);
        enable(true);
      });
    }
    byId('backup-close').addEventListener('click', () => invoke('backup_close').catch(() => {}));
  };
  invoke('adopt_view').then((v) => (v.view === 'backup' ? backupView(v) : adoptView(v)), () => {});
})();
