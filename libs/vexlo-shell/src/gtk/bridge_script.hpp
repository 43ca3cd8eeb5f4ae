#pragma once
// The shell's global script interface, added to every web view before the page's scripts:
// window.__WEVO__ with core.invoke (the page-to-host command channel), core.convertFileSrc (the
// address of a custom-scheme resource) and event.listen, the drag regions of a page that draws
// its own title bar, and the word to the shell that the tooltip under a still pointer went.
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
    const region = e.target.closest('[data-wevo-drag-region]');
    if (!region) return;
    // A control inside a region (a title bar's window buttons) is pressed, not dragged: a drag
    // begun there would take the press from it and move the window with the pointer.
    const control = e.target.closest(
      'button, a[href], input, select, textarea, summary, label, [role="button"], [role="menuitem"], [contenteditable=""], [contenteditable="true"]');
    if (control && region.contains(control)) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd).catch(() => {});
  }, true);
  // A title's tooltip is drawn by the shell, and the web engine looks again at what lies under the
  // pointer only when the pointer moves. When the page changes under a still pointer (a sheet
  // opens over the control, the control goes or its title changes), the tooltip would stay over
  // what is there now: the shell is told, and shows none until the pointer moves.
  const tips = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wevoTooltip;
  if (tips) {
    // The engine's rule: the title of the nearest element up from the one hit that has one.
    const titleOf = (node) => {
      for (let n = node; n; n = n.parentNode || n.host) {
        if (n instanceof Element) {
          const t = n.getAttribute('title');
          if (t) return t;
        }
      }
      return '';
    };
    let at = null; // the pointer's place in the page, while it is over the page
    let title = ''; // the title under it there
    let looking = false;
    document.addEventListener('mousemove', (e) => {
      at = { x: e.clientX, y: e.clientY };
      title = titleOf(e.target);
    }, true);
    document.addEventListener('mouseout', (e) => {
      if (!e.relatedTarget) at = null;
    }, true);
    // Once per frame at most, after the page's changes of that frame.
    const look = () => {
      looking = false;
      if (!at || !title) return;
      const now = titleOf(document.elementFromPoint(at.x, at.y));
      if (now === title) return;
      title = now;
      tips.postMessage('');
    };
    new MutationObserver(() => {
      if (!at || !title || looking) return;
      looking = true;
      requestAnimationFrame(look);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  }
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
