// The Local model card's records and texts: the view every local-model channel answers and the
// status line drawn from it.
import type { Channel } from '../../core/channels';

export type LocalHost = '127.0.0.1' | 'localhost' | '[::1]';
export const LOCAL_HOSTS: readonly LocalHost[] = Object.freeze(['127.0.0.1', 'localhost', '[::1]']);

export interface LocalModelView {
  enabled: boolean;
  host: LocalHost;
  port: number;
  models: string[];
  lastModel?: string | null;
  lastError?: string | null;
  lastCheckedAt?: number | null;
}

export const HINT =
  'Use a model server already running on this computer, such as Ollama, LM Studio, or llama.cpp llama-server, for song ideas and lyrics in Create. Quarn connects only to the loopback address below, never to another machine, and nothing is sent until you use Test connection or a Create helper.';
export const LOADING = 'Checking local model settings...';
export const PORTS_HINT = 'Common ports: Ollama 11434, LM Studio 1234, llama-server 8080.';
const SHOWN = 8;

export function statusLine(view: LocalModelView): string {
  const n = view.models.length;
  if (n > 0) {
    const names = view.models.slice(0, SHOWN).join(', ');
    return `${n} model${n === 1 ? '' : 's'} available: ${names}${n > SHOWN ? ', ...' : ''}`;
  }
  return view.lastCheckedAt != null ? 'No models listed yet.' : 'Not tested yet.';
}

// The local model channels: each answers the new view.
declare module '../../core/channels' {
  interface Channels {
    'local-model:snapshot': Channel<[], LocalModelView>;
    'local-model:configure': Channel<[host: string, port: number], LocalModelView>;
    'local-model:set-enabled': Channel<[enabled: boolean], LocalModelView>;
    'local-model:test': Channel<[], LocalModelView>;
  }
}
