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

} // namespace quarn_desktop_test
