import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush } from '../../test/fakes';
import { resetCoreBridgeForTests } from '../core/bridge';
import { setMediaUrlForm } from '../core/media';
import { setPrefsBackend } from '../prefs/mirror';
import { bootCoreBridge, markDragRegions, START_FAILURE_TEXT } from './boot';

function withGlobal(value: unknown): Window {
  Object.defineProperty(window, '__QUARN_CORE__', { value, configurable: true, writable: true });
  return window;
}

afterEach(() => {
  resetCoreBridgeForTests();
  setPrefsBackend(null);
  setMediaUrlForm({ kind: 'scheme' });
  delete (window as { __QUARN_CORE__?: unknown }).__QUARN_CORE__;
  vi.useRealTimers();
});

describe('bootCoreBridge', () => {
  it('without a Core address writes the failure into the root and throws', async () => {
    withGlobal(undefined);
    const root = document.createElement('div');
    root.innerHTML = '<p>old</p>';
    await expect(bootCoreBridge(window, root)).rejects.toThrow('Quarn Core is not available: the shell gave no Core address');
    expect(root.textContent).toBe(`${START_FAILURE_TEXT}the shell gave no Core address`);
  });

  it('resolves false when the preference sync has not answered within 2000 ms', async () => {
    vi.useFakeTimers();
    withGlobal({ url: 'http://127.0.0.1:9', token: 't', error: null });
    let answer!: (r: Response) => void;
    const fetch = vi.fn(() => new Promise<Response>((resolve) => (answer = resolve)));
    localStorage.setItem('quarn.skin', 'infernal');
    const done = bootCoreBridge(window, document.createElement('div'), { fetch });
    let result: boolean | undefined;
    void done.then((v) => (result = v));
    await vi.advanceTimersByTimeAsync(1999);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBe(false);
    // The late answer is still taken locally, but the boot has already moved on.
    answer(new Response('{"ok":true,"data":{"quarn.skin":"cathedral"}}'));
    await vi.advanceTimersByTimeAsync(10);
    expect(localStorage.getItem('quarn.skin')).toBe('cathedral');
  });

  it('resolves true when the Core held a different value', async () => {
    withGlobal({ url: 'http://127.0.0.1:9', token: 't', error: null });
    const fetch = vi.fn(async () => new Response('{"ok":true,"data":{"quarn.skin":"cathedral"}}'));
    await expect(bootCoreBridge(window, document.createElement('div'), { fetch })).resolves.toBe(true);
  });
});

describe('markDragRegions', () => {
  it('marks the title bar parts once they appear, then stops watching', async () => {
    const root = document.createElement('div');
    document.body.append(root);
    markDragRegions(root);
    root.innerHTML =
      '<header class="titlebar"><div class="brand"><span class="name">Q</span></div><div class="drag"></div><button>x</button></header>';
    await flush();
    const marked = [...root.querySelectorAll('[data-wevo-drag-region]')].map((e) => e.className);
    expect(marked).toEqual(['titlebar', 'brand', 'name', 'drag']);
    root.insertAdjacentHTML('beforeend', '<div class="titlebar late"></div>');
    await flush();
    expect(root.querySelector('.late')?.hasAttribute('data-wevo-drag-region')).toBe(false);
    root.remove();
  });
});

beforeEach(() => localStorage.clear());
