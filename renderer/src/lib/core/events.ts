// The one auto-reconnecting event stream of the page ("/v1/events").
import { isObject } from './reply';

export type ConnectionState = 'idle' | 'connecting' | 'open' | 'reconnecting' | 'closed';

/** The parts of a WebSocket the stream uses. */
export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  close(): void;
}
export type SocketFactory = (url: string, protocols: string[]) => SocketLike;
export type PushListener = (payload: unknown) => void;

export interface EventStreamOptions {
  baseUrl: string;
  token: string;
  socketFactory: SocketFactory;
  reconnectMinMs?: number;
  reconnectMaxMs?: number;
  onState?: (state: ConnectionState) => void;
  onListenerError?: (channel: string, error: unknown) => void;
}

export const RECONNECT_MIN_MS = 250;
export const RECONNECT_MAX_MS = 5000;

export function reconnectDelay(attempt: number, minMs: number, maxMs: number): number {
  return Math.min(maxMs, minMs * 2 ** Math.min(attempt, 16));
}

export function eventsUrl(baseUrl: string): string {
  return `${baseUrl.replace(/^http/i, 'ws')}/v1/events`;
}

export class EventStream {
  private readonly listeners = new Map<string, Set<PushListener>>();
  private socket: SocketLike | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private attempt = 0;
  private current: ConnectionState = 'idle';
  private readonly minMs: number;
  private readonly maxMs: number;

  constructor(private readonly opts: EventStreamOptions) {
    this.minMs = opts.reconnectMinMs ?? RECONNECT_MIN_MS;
    this.maxMs = opts.reconnectMaxMs ?? RECONNECT_MAX_MS;
  }

  get state(): ConnectionState {
    return this.current;
  }

  subscribe(channel: string, listener: PushListener): () => void {
    if (this.current === 'closed') return () => {};
    let set = this.listeners.get(channel);
    if (!set) {
      set = new Set();
      this.listeners.set(channel, set);
    }
    set.add(listener);
    if (!this.socket && !this.timer) this.connect();
    let done = false;
    return () => {
      if (done) return;
      done = true;
      const s = this.listeners.get(channel);
      if (!s) return;
      s.delete(listener);
      if (s.size === 0 && this.listeners.get(channel) === s) this.listeners.delete(channel);
    };
  }

  close(): void {
    if (this.current === 'closed') return;
    this.setState('closed');
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.listeners.clear();
    const s = this.socket;
    this.socket = null;
    if (s) this.discard(s);
  }

  private setState(next: ConnectionState): void {
    if (next === this.current) return;
    this.current = next;
    this.opts.onState?.(next);
  }

  private connect(): void {
    if (this.current === 'closed') return;
    this.setState(this.attempt === 0 ? 'connecting' : 'reconnecting');
    let s: SocketLike;
    try {
      s = this.opts.socketFactory(eventsUrl(this.opts.baseUrl), ['quarn.v1', `quarn.bearer.${this.opts.token}`]);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      if (s !== this.socket) return;
      this.attempt = 0;
      this.setState('open');
    };
    s.onmessage = (ev) => {
      if (s !== this.socket) return;
      this.deliver(ev?.data);
    };
    const lost = () => {
      if (s !== this.socket) return;
      this.socket = null;
      this.discard(s);
      this.scheduleReconnect();
    };
    s.onerror = lost;
    s.onclose = lost;
  }

  private discard(s: SocketLike): void {
    s.onopen = null;
    s.onmessage = null;
    s.onerror = null;
    s.onclose = null;
    try {
      s.close();
    } catch {
      /* already closed */
    }
  }

  private scheduleReconnect(): void {
    if (this.current === 'closed' || this.timer) return;
    const delay = reconnectDelay(this.attempt, this.minMs, this.maxMs);
    this.attempt += 1;
    this.setState('reconnecting');
    this.timer = setTimeout(() => {
      this.timer = null;
      this.connect();
    }, delay);
  }

  private deliver(data: unknown): void {
    if (typeof data !== 'string') return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (!isObject(frame) || typeof frame.channel !== 'string') return;
    const set = this.listeners.get(frame.channel);
    if (!set) return;
    for (const listener of [...set]) {
      try {
        listener(frame.payload);
      } catch (error) {
        this.opts.onListenerError?.(frame.channel, error);
      }
    }
  }
}
