#pragma once
// The shell's global script interface, added to every web view before the page's scripts:
// window.__WEVO__ with core.invoke (the page-to-host command channel), core.convertFileSrc (the
// address of a custom-scheme resource) and event.listen, and the drag regions of a page that
// draws its own title bar.
#include <string_view>

namespace vexlo_shell::gtk {

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__WEVO__) return;
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wevo;
  // A call the shell answers later is replied {"later": id}; its answer comes through
  // __WEVO_ANSWER__, before or after that reply.
  const waiting = new Map();
  const early = new Map();
  const settle = (r) => {
    if (r.ok) return r.value;
    throw r.value;
  };
  Object.defineProperty(window, '__WEVO_ANSWER__', {
    value: (id, r) => {
      const w = waiting.get(id);
      if (!w) return void early.set(id, r);
      waiting.delete(id);
      w(r);
    },
    writable: false,
    configurable: false,
  });
  const invoke = (cmd, args) => {
    if (!h) return Promise.reject('the shell command channel is not available');
    return h.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }))
      .then((text) => {
        const r = JSON.parse(text);
        if (!('later' in r)) return settle(r);
        if (early.has(r.later)) {
          const a = early.get(r.later);
          early.delete(r.later);
          return settle(a);
        }
        return new Promise((resolve) => waiting.set(r.later, resolve)).then(settle);
      });
  };
  const listeners = new Map();
  let nextId = 1;
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const f of [...set.values()]) {
      try { f({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__WEVO_DISPATCH__', { value: dispatch, writable: false, configurable: false });
  const listen = async (event, handler) => {
    await invoke('plugin:event|listen', { event });
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    const id = nextId++;
    set.set(id, handler);
    return () => {
      set.delete(id);
      if (set.size === 0 && listeners.get(event) === set) {
        listeners.delete(event);
        invoke('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
  };
  // The loopback form, which media elements can load: the shell's proxy answers it with the
  // scheme's handler.
  const convertFileSrc = (path, scheme) =>
    'http://' + String(scheme) + '.localhost/' + encodeURIComponent(String(path));
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-wevo-drag-region]')) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd).catch(() => {});
  }, true);
  Object.defineProperty(window, '__WEVO__', {
    value: Object.freeze({
      core: Object.freeze({ invoke, convertFileSrc }),
      event: Object.freeze({ listen }),
    }),
    writable: false,
    configurable: false,
  });
})();)JS";

} // namespace vexlo_shell::gtk
