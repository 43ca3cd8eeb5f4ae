// Every test starts from empty local storage and no installed bridge.
import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/svelte';
import { setCorePushSource } from '../lib/core/push';

afterEach(() => {
  cleanup();
  setCorePushSource(null);
  try {
    localStorage.clear();
  } catch {
    /* no storage in this environment */
  }
  delete (window as { quarn?: unknown }).quarn;
  delete (window as { __WEVO__?: unknown }).__WEVO__;
});
