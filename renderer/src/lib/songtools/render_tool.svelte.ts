// The store shape of a tool that renders the shown take into a new library track (mastering, a
// new key or tempo): one call at a time, a failure text for the dialog, and the library list
// refreshed before the dialog offers to open the new track.
import { causeText, type Reply } from '../core/reply';
import { isUnavailable } from '../recipe/key_tempo';

export type RenderToolPhase = 'idle' | 'running' | 'done' | 'error' | 'unavailable';

export type RenderCall<Req> = (request: Req) => Promise<Reply<unknown>>;

export interface RenderToolStore<Req, Res> {
  readonly phase: RenderToolPhase;
  readonly result: Res | null;
  readonly error: string;
  run(request: Req): Promise<void>;
  reset(): void;
}

export interface RenderToolOptions<Req> {
  /** The channel call; resolved on every use because the page API is installed after import. */
  call: () => RenderCall<Req> | null;
  errorText: (error: string) => string;
  refresh: () => Promise<unknown>;
  prepare?: (request: Req) => Req;
}

class Store<Req, Res> implements RenderToolStore<Req, Res> {
  #phase = $state<RenderToolPhase>('idle');
  result = $state<Res | null>(null);
  error = $state('');

  constructor(private readonly opts: RenderToolOptions<Req>) {}

  get phase(): RenderToolPhase {
    return this.opts.call() ? this.#phase : 'unavailable';
  }

  async run(request: Req): Promise<void> {
    const call = this.opts.call();
    if (!call) return;
    if (this.#phase === 'running' || this.#phase === 'unavailable') return;
    this.#phase = 'running';
    this.result = null;
    this.error = '';
    const wire = this.opts.prepare ? this.opts.prepare(request) : request;
    let reply: Reply<unknown>;
    try {
      reply = await call(wire);
    } catch (e) {
      reply = { ok: false, error: causeText(e) };
    }
    if (!reply.ok) {
      if (isUnavailable(reply.error)) {
        this.#phase = 'unavailable';
      } else {
        this.error = this.opts.errorText(reply.error);
        this.#phase = 'error';
      }
      return;
    }
    this.result = reply.data as Res;
    this.#phase = 'done';
    try {
      await this.opts.refresh();
    } catch {
      /* the new track shows with the next refresh */
    }
  }

  reset(): void {
    if (this.#phase === 'running' || this.phase === 'unavailable') return;
    this.#phase = 'idle';
    this.result = null;
    this.error = '';
  }
}

export function createRenderToolStore<Req, Res>(opts: RenderToolOptions<Req>): RenderToolStore<Req, Res> {
  return new Store<Req, Res>(opts);
}

/** The page API's call of the media namespace, when this build offers it as a function. */
export function mediaCall<Req>(name: 'master' | 'stretch'): RenderCall<Req> | null {
  const media = (globalThis.window?.quarn as unknown as Record<string, unknown> | undefined)?.media as
    Record<string, unknown> | undefined;
  const fn = media?.[name];
  return typeof fn === 'function' ? (fn.bind(media) as RenderCall<Req>) : null;
}
