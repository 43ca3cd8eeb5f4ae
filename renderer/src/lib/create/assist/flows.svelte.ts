// The two text-assistance flows: the dialog that writes a song idea or whole lyrics, and the
// line assist of the lyrics editor. Errors from the Core are shown as they come.
import { quarn } from '../../core/bridge';
import type { Reply } from '../../core/reply';
import {
  acceptSuggestion,
  CHECKING_HELPER,
  isLyricLine,
  lineAt,
  lineRequest,
  NO_SUGGESTION,
  NOT_A_LINE,
  parseSuggestions,
  pickProvider,
  type AssistModel,
  type AssistOptions,
  type AssistProvider,
  type AssistRequest,
  type AssistTask,
  type LineRange,
  type ProviderChoice,
} from './assist_logic';
import type { Channel } from '../../core/channels';

interface GenerateReply {
  status?: string;
  text?: string;
  truncated?: boolean;
}

async function call<T>(run: () => Promise<Reply<T>>): Promise<Reply<T>> {
  try {
    return await run();
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

function readOptions(v: unknown): AssistOptions {
  const providers = (v as { providers?: unknown })?.providers;
  return {
    providers: Array.isArray(providers)
      ? (providers as AssistProvider[]).map((p) => ({ ...p, models: Array.isArray(p.models) ? p.models : [] }))
      : [],
  };
}

export type DialogStep = 'brief' | 'confirm' | 'running' | 'preview';

interface ProgressEvent {
  task?: string;
  state?: string;
  elapsedMs?: number;
}

/** Follows the Core's progress reports of the task while `run` is awaited. */
async function following<T>(task: AssistTask, onElapsed: (ms: number) => void, run: () => Promise<T>): Promise<T> {
  let stop: (() => void) | undefined;
  try {
    stop = quarn().textAssist.onProgress((p: unknown) => {
      const e = p as ProgressEvent;
      if (e?.task === task && e.state === 'writing' && typeof e.elapsedMs === 'number') onElapsed(e.elapsedMs);
    });
  } catch {
    // A Core without the event still answers the request itself.
  }
  try {
    return await run();
  } finally {
    stop?.();
  }
}

/** "12 s" once a request has run for a second, else nothing. */
export function elapsedLabel(ms: number): string {
  return ms >= 1000 ? `${Math.floor(ms / 1000)} s` : '';
}

export class AssistFlow {
  step = $state<DialogStep>('brief');
  options = $state<AssistOptions | null>(null);
  providerId = $state('');
  modelId = $state('');
  topic = $state('');
  mood = $state('');
  language = $state('English');
  structure = $state('standard');
  seed = $state('');
  preview = $state('');
  truncated = $state(false);
  error = $state<string | null>(null);
  /** How long the running request has been writing, as the Core last reported it. */
  elapsedMs = $state(0);
  private run = 0;
  private cancelledRun = -1;

  constructor(readonly task: AssistTask) {}

  get provider(): AssistProvider | null {
    return this.options?.providers.find((p) => p.id === this.providerId) ?? null;
  }
  get model(): AssistModel | null {
    return this.provider?.models.find((m) => m.id === this.modelId) ?? null;
  }

  async load(): Promise<void> {
    const r = await call(() => quarn().textAssist.options(this.task));
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    const options = readOptions(r.data);
    this.options = options;
    if (!options.providers.some((p) => p.id === this.providerId && p.available)) {
      const first = options.providers.find((p) => p.available) ?? options.providers[0];
      this.providerId = first?.id ?? '';
      this.modelId = '';
    }
    this.pickModel();
  }

  chooseProvider(id: string): void {
    this.providerId = id;
    this.modelId = '';
    this.pickModel();
  }

  private pickModel(): void {
    const p = this.provider;
    if (!p) {
      this.modelId = '';
      return;
    }
    if (!p.models.some((m) => m.id === this.modelId)) this.modelId = p.defaultModel ?? p.models[0]?.id ?? '';
  }

  get briefOk(): boolean {
    return this.task === 'song-ideas' || this.topic.trim() !== '';
  }
  get readyToReview(): boolean {
    return this.briefOk && !!this.provider?.available && this.modelId !== '';
  }

  review(): void {
    this.error = null;
    this.step = 'confirm';
  }
  back(): void {
    this.error = null;
    this.step = 'brief';
  }

  get brief() {
    return this.task === 'song-ideas'
      ? { seed: this.seed.trim() }
      : { topic: this.topic, mood: this.mood, language: this.language.trim(), structure: this.structure };
  }

  request(): AssistRequest | null {
    if (!this.provider || this.modelId === '') return null;
    return { provider: this.providerId, model: this.modelId, task: this.task, brief: this.brief };
  }

  async send(): Promise<void> {
    if (this.step === 'running') return;
    const req = this.request();
    if (!req) return;
    this.error = null;
    const run = ++this.run;
    this.step = 'running';
    this.elapsedMs = 0;
    const r = await following(
      this.task,
      (ms) => {
        if (run === this.run) this.elapsedMs = ms;
      },
      () => call<GenerateReply>(() => quarn().textAssist.generate(req)),
    );
    if (run <= this.cancelledRun) {
      this.step = 'confirm';
      return;
    }
    if (!r.ok) {
      this.error = r.error;
      this.step = 'confirm';
      return;
    }
    if (r.data?.status === 'cancelled') {
      this.step = 'confirm';
      return;
    }
    this.preview = typeof r.data?.text === 'string' ? r.data.text : '';
    this.truncated = r.data?.truncated === true;
    this.step = 'preview';
  }

  cancel(): void {
    if (this.step !== 'running') return;
    this.cancelledRun = this.run;
    void call(() => quarn().textAssist.cancel(this.task));
  }
}

/** Providers whose disclosure the user confirmed; each is asked once per run of the app. */
export const disclosed = new Set<string>();

export type LineStep = 'idle' | 'confirm' | 'running' | 'offered';

export class LineAssistFlow {
  step = $state<LineStep>('idle');
  options = $state<AssistOptions | null>(null);
  suggestions = $state<string[]>([]);
  error = $state<string | null>(null);
  range = $state<LineRange | null>(null);
  private run = 0;

  async load(): Promise<void> {
    const r = await call(() => quarn().textAssist.options('lyrics-assistance'));
    if (!r.ok) {
      this.error = r.error;
      return;
    }
    this.options = readOptions(r.data);
  }

  get choice(): ProviderChoice | null {
    return this.options ? pickProvider(this.options) : null;
  }
  get providerName(): string | null {
    const c = this.choice;
    return c && 'provider' in c ? c.provider.name : null;
  }
  get disabledReason(): string | null {
    const c = this.choice;
    if (!c) return CHECKING_HELPER;
    return 'reason' in c ? c.reason : null;
  }

  press(text: string, caret: number): void {
    if (this.disabledReason !== null || this.step === 'running') return;
    const c = this.choice;
    if (!c || !('provider' in c)) return;
    this.error = null;
    this.suggestions = [];
    const range = lineAt(text, caret);
    if (!isLyricLine(range.line)) {
      this.error = NOT_A_LINE;
      return;
    }
    this.range = range;
    if (!disclosed.has(c.provider.id)) this.step = 'confirm';
    else void this.send();
  }

  confirm(): void {
    const c = this.choice;
    if (!c || !('provider' in c)) return;
    disclosed.add(c.provider.id);
    void this.send();
  }

  private async send(): Promise<void> {
    const c = this.choice;
    const range = this.range;
    if (!c || !('provider' in c) || !range) return;
    this.step = 'running';
    const run = ++this.run;
    const r = await call<GenerateReply>(() => quarn().textAssist.generate(lineRequest(c.provider.id, c.model, range.line)));
    if (run !== this.run) return;
    if (!r.ok) {
      this.error = r.error;
      this.step = 'idle';
      return;
    }
    if (r.data?.status === 'cancelled') {
      this.step = 'idle';
      return;
    }
    const found = parseSuggestions(typeof r.data?.text === 'string' ? r.data.text : '', range.line);
    if (found.length === 0) {
      this.error = NO_SUGGESTION;
      this.step = 'idle';
      return;
    }
    this.suggestions = found;
    this.step = 'offered';
  }

  cancel(): void {
    const running = this.step === 'running';
    this.dismiss();
    if (running) void call(() => quarn().textAssist.cancel('lyrics-assistance'));
  }

  dismiss(): void {
    this.run++;
    this.step = 'idle';
    this.suggestions = [];
    this.range = null;
  }

  /** The editor's new text for a chosen suggestion, or null when the line changed meanwhile. */
  accept(text: string, suggestion: string): { text: string; cursor: number } | null {
    return this.range ? acceptSuggestion(text, this.range, suggestion) : null;
  }
}

// The channel whose reply the flows read.
declare module '../../core/channels' {
  interface Channels {
    'text-assist:generate': Channel<[request: AssistRequest], GenerateReply>;
  }
}
