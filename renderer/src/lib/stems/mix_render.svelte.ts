// Renders a set's lanes to a new library take through "stems:mix", one render at a time. A Core
// that does not offer the mix hides rendering for the panel instead of showing an error.
import type { Reply } from '../core/reply';
import type { MixRequest, StemMixResult } from './stem_text';

export type MixRenderState =
  { kind: 'idle' } | { kind: 'rendering' } | { kind: 'done'; result: StemMixResult } | { kind: 'error'; text: string };

export interface MixRenderApi {
  /** Absent when the API object offers no mix call. */
  mix?: (request: MixRequest) => Promise<Reply<unknown>>;
  /** Reloads the library list so the new take shows. */
  refreshLibrary(): unknown;
}

function unavailable(text: string): boolean {
  return text.includes('not_ported') || text.includes('unavailable');
}

export class MixRender {
  state = $state<MixRenderState>({ kind: 'idle' });
  available = $state(false);

  constructor(private readonly api: MixRenderApi) {
    this.available = typeof api.mix === 'function';
  }

  async render(request: MixRequest): Promise<void> {
    const mix = this.api.mix;
    if (!this.available || !mix || this.state.kind === 'rendering') return;
    this.state = { kind: 'rendering' };
    let reply: Reply<unknown>;
    try {
      reply = await mix(request);
    } catch (e) {
      this.state = { kind: 'error', text: e instanceof Error ? e.message : String(e) };
      return;
    }
    if (reply.ok) {
      this.state = { kind: 'done', result: reply.data as StemMixResult };
      void this.api.refreshLibrary();
      return;
    }
    const text = typeof reply.error === 'string' ? reply.error : '';
    if (unavailable(text)) {
      this.available = false;
      this.state = { kind: 'idle' };
      return;
    }
    this.state = { kind: 'error', text };
  }

  dismiss(): void {
    if (this.state.kind !== 'rendering') this.state = { kind: 'idle' };
  }
}
