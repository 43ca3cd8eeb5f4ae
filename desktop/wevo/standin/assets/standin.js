// Stand-in page of a build without the renderer: shows whether the Core address arrived.
const info = window.__QUARN_CORE__;
const el = document.getElementById('app');
if (el && info) el.dataset.core = info.url ? 'ready' : 'failed';
