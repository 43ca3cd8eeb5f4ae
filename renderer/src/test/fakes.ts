// Test doubles shared by the unit tests: a scripted Core invoke, a scripted fetch, sockets and a
// shell host, and a channel call held until the test answers it.
import type { SocketLike } from '../lib/core/events';
import type { Reply } from '../lib/core/reply';
import type { WevoHost } from '../lib/core/wevo';

/** An envelope, or a function of the call's arguments giving one (possibly later). */
export type Answer = object | ((...args: any[]) => unknown);

export function response(body: string, status = 200): Response {
  return new Response(body, { status, headers: { 'content-type': 'application/json' } });
}

export class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  closed = false;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  send(data: unknown) {
    this.onmessage?.({ data });
  }
  fail() {
    this.onerror?.({});
    this.onclose?.({});
  }
}

export function socketFactory() {
  const sockets: FakeSocket[] = [];
  const factory = (url: string, protocols: string[]) => {
    const s = new FakeSocket(url, protocols);
    sockets.push(s);
    return s;
  };
  return { factory, sockets };
}

export interface FakeHost extends WevoHost {
  commands: { cmd: string; args: unknown }[];
  emit(event: string, payload: unknown): void;
  answers: Record<string, unknown>;
}

/** A shell host that records commands and can emit page events. */
export function fakeHost(
  answers: Record<string, unknown> = {},
  opts: { convertFileSrc?: (p: string, s: string) => string } = {},
): FakeHost {
  const listeners = new Map<string, Set<(e: { payload: unknown }) => void>>();
  const commands: { cmd: string; args: unknown }[] = [];
  const host: FakeHost = {
    commands,
    answers,
    core: {
      invoke: async (cmd, args) => {
        commands.push({ cmd, args: args ?? null });
        const a = answers[cmd];
        if (a instanceof Error) throw a;
        return typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : (a ?? null);
      },
      convertFileSrc: opts.convertFileSrc,
    },
    event: {
      listen: async (event, handler) => {
        let set = listeners.get(event);
        if (!set) listeners.set(event, (set = new Set()));
        set.add(handler);
        return () => set!.delete(handler);
      },
    },
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ payload });
    },
  };
  return host;
}

export const flush = () => new Promise((r) => setTimeout(r, 0));

import { createQuarnClient } from '../lib/core/client';
import { setCorePushSource } from '../lib/core/push';
import type { WevoNative } from '../lib/core/wevo';

/**
 * Installs a real client whose HTTP and event stream are fakes: Core calls are answered from
 * `answers` by channel and recorded; `push` delivers an event as the Core would.
 */
export function installFakeCore(answers: Record<string, Answer> = {}, native: WevoNative | null = null) {
  const calls: { channel: string; args: unknown[] }[] = [];
  const { factory, sockets } = socketFactory();
  const fetch = async (url: string, init: RequestInit) => {
    const channel = decodeURIComponent(url.split('/v1/ipc/')[1]);
    const args = JSON.parse(String(init.body)) as unknown[];
    calls.push({ channel, args });
    const a = answers[channel];
    const reply =
      a === undefined ? { ok: false, error: `no answer for ${channel}` } : typeof a === 'function' ? await a(...args) : a;
    return response(JSON.stringify(reply));
  };
  const client = createQuarnClient({ baseUrl: 'http://127.0.0.1:1', token: 't', fetch, socketFactory: factory, native });
  window.quarn = client.bridge;
  setCorePushSource(client.subscribe);
  return {
    calls,
    answers,
    client,
    callsOf: (channel: string) => calls.filter((c) => c.channel === channel),
    push(channel: string, payload: unknown) {
      for (const s of sockets) s.send(JSON.stringify({ channel, payload }));
    },
  };
}

/** A channel call that answers when the test lets it. */
export function held<T>() {
  const calls: T[] = [];
  let release: (r: Reply<unknown>) => void = () => {};
  const call = (req: T) => {
    calls.push(req);
    return new Promise<Reply<unknown>>((resolve) => (release = resolve));
  };
  return { calls, call, answer: (r: Reply<unknown>) => release(r) };
}
