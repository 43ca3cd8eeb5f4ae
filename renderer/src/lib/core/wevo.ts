// The host object the shell's web view injects (`window.__WEVO__`) and the handlers that route
// native channels through it.
import { GESTURE_CHANNELS } from './channels';
import type { Invoke } from './http';
import { isEnvelope, isObject, type Reply } from './reply';

export interface ShellEvent {
  payload: unknown;
}
export type Unlisten = () => void;

export interface WevoHost {
  core: {
    invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
    convertFileSrc?: (path: string, scheme: string) => string;
  };
  event: {
    listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
  };
}

export function resolveWevoHost(win: Window): WevoHost | null {
  const host = (win as unknown as { __WEVO__?: unknown }).__WEVO__;
  if (!isObject(host)) return null;
  const core = host.core;
  const event = host.event;
  if (!isObject(core) || !isObject(event)) return null;
  if (typeof core.invoke !== 'function' || typeof event.listen !== 'function') return null;
  return host as unknown as WevoHost;
}

/**
 * Listens to a shell event. The returned function stops delivery at once; the shell's own
 * unlisten runs once the listen promise settles. A failing listen is ignored.
 */
export function listenShell(host: WevoHost, event: string, handler: (payload: unknown) => void): () => void {
  let active = true;
  let unlisten: Unlisten | null = null;
  let settled = false;
  const callUnlisten = () => {
    try {
      unlisten?.();
    } catch {
      /* the shell is gone; nothing to release */
    }
  };
  let pending: Promise<Unlisten>;
  try {
    pending = Promise.resolve(
      host.event.listen(event, (e) => {
        if (active) handler(e?.payload);
      }),
    );
  } catch {
    return () => {
      active = false;
    };
  }
  pending.then(
    (fn) => {
      settled = true;
      unlisten = typeof fn === 'function' ? fn : null;
      if (!active) callUnlisten();
    },
    () => {
      settled = true;
    },
  );
  return () => {
    if (!active) return;
    active = false;
    if (settled) callUnlisten();
  };
}

export interface NativeContext {
  channel: string;
  baseUrl: string;
  token: string;
  invoke: Invoke;
}
export type NativeHandler = (ctx: NativeContext, args: unknown[]) => Promise<Reply<unknown>>;

export interface WevoNative {
  calls: Map<string, NativeHandler>;
  onMaximizeChange(callback: (maximized: boolean) => void): () => void;
}

export function noShellResult(channel: string): Reply<never> {
  return { ok: false, error: `${channel}: the shell returned no result` };
}

/** Runs a gesture channel through the shell command "core_gesture". */
export async function gestureCall(host: WevoHost, channel: string, args: unknown[]): Promise<Reply<unknown>> {
  const result = await host.core.invoke('core_gesture', { channel, args });
  return isEnvelope(result) ? result : noShellResult(channel);
}

export function createWevoNative(host: WevoHost): WevoNative {
  const calls = new Map<string, NativeHandler>();
  const isMaximized = async (): Promise<Reply<{ maximized: boolean }>> => {
    const r = await host.core.invoke('window_is_maximized');
    return { ok: true, data: { maximized: r === true } };
  };
  calls.set('window:minimize', async () => {
    await host.core.invoke('window_minimize');
    return { ok: true, data: null };
  });
  calls.set('window:close', async () => {
    await host.core.invoke('window_close');
    return { ok: true, data: null };
  });
  calls.set('window:isMaximized', isMaximized);
  calls.set('window:toggleMaximize', async () => {
    await host.core.invoke('window_toggle_maximize');
    return isMaximized();
  });
  for (const channel of GESTURE_CHANNELS) {
    calls.set(channel, (_ctx, args) => gestureCall(host, channel, args));
  }
  return {
    calls,
    onMaximizeChange(callback) {
      return listenShell(host, 'window:maximize-change', (payload) => callback(payload === true));
    },
  };
}
