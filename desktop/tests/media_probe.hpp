#pragma once
// Page-probe helpers for the tests that play media in the real window: waiting for a media
// element's event or for its time to pass a point, either ending on the element's error.
namespace quarn_desktop_test {

inline constexpr const char* kMediaEvents = R"JS(
const failure = (a) => new Error('media error ' + (a.error ? a.error.code + ' ' + a.error.message : '?'));
const once = (a, name) => new Promise((resolve, reject) => {
  a.addEventListener(name, resolve, { once: true });
  a.addEventListener('error', () => reject(failure(a)), { once: true });
});
// The position at the first time update past `t`.
const past = (a, t) => new Promise((resolve, reject) => {
  const check = () => {
    if (a.currentTime <= t) return;
    a.removeEventListener('timeupdate', check);
    resolve(a.currentTime);
  };
  a.addEventListener('timeupdate', check);
  a.addEventListener('error', () => reject(failure(a)), { once: true });
  check();
});
)JS";

// `appear(get)`: what `get` finds, as soon as the page has it.
inline constexpr const char* kAppear = R"JS(
// What `get` finds, as soon as the page has it: looked for again at every change of the page.
const appear = (get) => new Promise((resolve) => {
  const now = get();
  if (now) return resolve(now);
  const watch = new MutationObserver(() => {
    const found = get();
    if (!found) return;
    watch.disconnect();
    resolve(found);
  });
  watch.observe(document.documentElement,
    { subtree: true, childList: true, attributes: true, characterData: true });
});
)JS";

} // namespace quarn_desktop_test
