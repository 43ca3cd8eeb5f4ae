// The page's Core client: channel calls (shell-routed where needed), the event stream and the
// API object built from the channel map.
import {
  CHANNEL_MAP,
  isNativeChannel,
  isNativeOnlyChannel,
  type Call,
  type ChannelArgs,
  type ChannelName,
  type MethodEntry,
} from './channels';
import { EventStream, type ConnectionState, type PushListener, type SocketFactory } from './events';
import { createHttpInvoke, stripTrailingSlashes, type FetchLike, type Invoke } from './http';
import { causeText, type Reply } from './reply';
import type { WevoNative } from './wevo';

/** A method of `window.quarn` that calls channel `C`, typed by the channel table. */
export type CallMethod<C extends ChannelName> = (...args: ChannelArgs<C>) => Call<C>;
export type EventMethod = (listener: PushListener) => () => void;

type Namespace<M extends Record<string, MethodEntry>> = {
  [K in keyof M]: M[K] extends ChannelName ? CallMethod<M[K]> : EventMethod;
};
export type QuarnApi = { [N in keyof typeof CHANNEL_MAP]: Namespace<(typeof CHANNEL_MAP)[N]> };

export interface QuarnClientOptions {
  baseUrl: string;
  token: string;
  native?: WevoNative | null;
  fetch?: FetchLike;
  socketFactory?: SocketFactory;
  reconnectMinMs?: number;
  reconnectMaxMs?: number;
  onConnectionState?: (state: ConnectionState) => void;
  onListenerError?: (channel: string, error: unknown) => void;
}

export interface QuarnClient {
  bridge: QuarnApi;
  invoke: Invoke;
  subscribe(channel: string, listener: PushListener): () => void;
  channels: { invoke: Invoke; on(channel: string, listener: PushListener): () => void };
  readonly connectionState: ConnectionState;
  close(): void;
}

export function nativeUnavailable(channel: string): string {
  return `${channel} needs the native app and is not available in this client`;
}

const browserSocket: SocketFactory = (url, protocols) => new WebSocket(url, protocols) as unknown as ReturnType<SocketFactory>;

export function createQuarnClient(opts: QuarnClientOptions): QuarnClient {
  const baseUrl = stripTrailingSlashes(opts.baseUrl);
  const core = createHttpInvoke(baseUrl, opts.token, opts.fetch);
  const native = opts.native ?? null;
  const stream = new EventStream({
    baseUrl,
    token: opts.token,
    socketFactory: opts.socketFactory ?? browserSocket,
    reconnectMinMs: opts.reconnectMinMs,
    reconnectMaxMs: opts.reconnectMaxMs,
    onState: opts.onConnectionState,
    onListenerError: opts.onListenerError,
  });

  const invoke: Invoke = async <T = unknown>(channel: string, ...args: unknown[]) => {
    if (isNativeChannel(channel)) {
      const handler = native?.calls.get(channel);
      if (handler) {
        try {
          return (await handler({ channel, baseUrl, token: opts.token, invoke: core }, args)) as Reply<T>;
        } catch (e) {
          return { ok: false, error: causeText(e) };
        }
      }
      if (isNativeOnlyChannel(channel)) return { ok: false, error: nativeUnavailable(channel) };
    }
    return core<T>(channel, ...args);
  };

  const subscribe = (channel: string, listener: PushListener) => stream.subscribe(channel, listener);
  const on = (channel: string, listener: PushListener): (() => void) => {
    if (channel === 'window:maximize-change') {
      return native ? native.onMaximizeChange((m) => listener(m)) : () => {};
    }
    return subscribe(channel, listener);
  };

  const bridge = {} as Record<string, Record<string, unknown>>;
  for (const [ns, methods] of Object.entries(CHANNEL_MAP)) {
    const target: Record<string, unknown> = {};
    for (const [name, entry] of Object.entries(methods as Record<string, MethodEntry>)) {
      if (typeof entry === 'string') {
        target[name] = (...args: unknown[]) => invoke(entry, ...args);
      } else {
        target[name] = (listener: PushListener) => on(entry.event, listener);
      }
    }
    bridge[ns] = Object.freeze(target);
  }

  return {
    bridge: Object.freeze(bridge) as unknown as QuarnApi,
    invoke,
    subscribe,
    channels: { invoke, on },
    get connectionState() {
      return stream.state;
    },
    close: () => stream.close(),
  };
}
