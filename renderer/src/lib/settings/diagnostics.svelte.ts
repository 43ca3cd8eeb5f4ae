// The diagnostics card's state: the level the Core keeps, the note and the last send. A choice is
// shown at once and then read back with "diag:getLevel": when the Core could not store it (its
// "diag:setLevel" refuses) or holds another level, the card shows the level in force and says
// the choice was not saved, rather than showing a level that is not in force.
import type { Reply } from '../core/reply';
import type { Channel } from '../core/channels';
import { userMessage } from '../core/user_message';

export type DiagLevel = 'off' | 'errors' | 'verbose';

export const LEVELS: readonly { id: DiagLevel; name: string; description: string }[] = [
  { id: 'off', name: 'Off', description: 'Nothing is ever sent. Default.' },
  {
    id: 'errors',
    name: 'Errors only',
    description: 'System info, plugin/engine state, and logs around errors. Your prompts and track names are excluded.',
  },
  {
    id: 'verbose',
    name: 'Verbose',
    description: 'Full session logs streamed live + crash reports, including your prompts. For active debugging sessions.',
  },
];

/** The diagnostics calls of the page API (`window.quarn.diag`). */
export interface DiagApi {
  getLevel(): Promise<Reply<unknown>>;
  setLevel(level: string): Promise<Reply<unknown>>;
  send(...note: string[]): Promise<Reply<unknown>>;
}

/** How the card's last send went (the Core's answer to a send is its `SendResult`). */
export type SendOutcome = { ok: true; ref: string } | { ok: false; message: string };

export const LEVEL_READ_FAILED = "Quarn couldn't read the diagnostics level.";
export const LEVEL_UNCONFIRMED = "Quarn couldn't confirm the diagnostics level. Try again.";

export function levelName(level: DiagLevel): string {
  return LEVELS.find((l) => l.id === level)?.name ?? level;
}

/** The sentence shown when the Core kept `kept` instead of the chosen level. */
export function notSavedText(kept: DiagLevel): string {
  return `Quarn couldn't save the diagnostics level. It is still ${levelName(kept)}.`;
}

/** A level word of the Core, or null for anything else. */
export function asLevel(v: unknown): DiagLevel | null {
  return v === 'off' || v === 'errors' || v === 'verbose' ? v : null;
}

export class DiagnosticsStore {
  level = $state<DiagLevel>('off');
  note = $state('');
  sending = $state(false);
  saving = $state(false);
  error = $state<string | null>(null);
  result = $state<SendOutcome | null>(null);
  // Only the latest choice's read-back may change what the card shows.
  private choice = 0;

  constructor(private readonly api: DiagApi) {}

  async load(): Promise<void> {
    const choice = this.choice;
    const reply = await this.api.getLevel();
    if (choice !== this.choice) return;
    const level = reply.ok ? asLevel(reply.data) : null;
    if (level) this.level = level;
    else this.error = userMessage(reply, LEVEL_READ_FAILED);
  }

  async choose(level: DiagLevel): Promise<void> {
    const choice = ++this.choice;
    this.level = level;
    this.error = null;
    this.saving = true;
    // The Core refuses a level it could not store; either way the level in force is read back.
    const set = await this.api.setLevel(level);
    const back = await this.api.getLevel();
    if (choice !== this.choice) return;
    this.saving = false;
    const kept = back.ok ? asLevel(back.data) : null;
    if (!kept) {
      this.error = userMessage(set.ok ? back : set, LEVEL_UNCONFIRMED);
      return;
    }
    this.level = kept;
    if (!set.ok || kept !== level) this.error = notSavedText(kept);
  }

  async send(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    this.result = null;
    const note = this.note.trim();
    const reply = note === '' ? await this.api.send() : await this.api.send(note);
    this.sending = false;
    if (reply.ok) {
      const ref = (reply.data as { ref?: unknown } | null)?.ref;
      this.result = { ok: true, ref: typeof ref === 'string' ? ref : '' };
    } else {
      this.result = { ok: false, message: reply.error };
    }
  }
}

declare module '../core/channels' {
  interface Channels {
    'diag:getLevel': Channel<[], DiagLevel>;
  }
}
