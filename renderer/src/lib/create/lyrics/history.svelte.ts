// The lyrics editor's own undo history: a burst of typing is one step, a tag or an accepted
// suggestion is a step of its own, and at most 200 steps are kept.
import type { EditorState } from './outline';

export const HISTORY_LIMIT = 200;

export class LyricsHistory {
  current: EditorState;
  private past: EditorState[] = [];
  private future: EditorState[] = [];
  private lastGroup: string | null = null;
  /** Bumped on every change so that views can follow canUndo and canRedo. */
  revision = $state(0);

  constructor(initial: EditorState) {
    this.current = initial;
  }

  get canUndo(): boolean {
    void this.revision;
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    void this.revision;
    return this.future.length > 0;
  }
  get depth(): number {
    return this.past.length;
  }

  record(next: EditorState, group?: string): void {
    if (next.text === this.current.text) {
      this.current = next;
      return;
    }
    if (group !== undefined && group === this.lastGroup && this.past.length > 0) {
      this.current = next;
    } else {
      this.past.push(this.current);
      if (this.past.length > HISTORY_LIMIT) this.past.shift();
      this.current = next;
    }
    this.future = [];
    this.lastGroup = group ?? null;
    this.revision++;
  }

  seal(): void {
    this.lastGroup = null;
  }

  undo(): EditorState | null {
    const prev = this.past.pop();
    if (!prev) return null;
    this.future.push(this.current);
    this.current = prev;
    this.lastGroup = null;
    this.revision++;
    return prev;
  }

  redo(): EditorState | null {
    const next = this.future.pop();
    if (!next) return null;
    this.past.push(this.current);
    this.current = next;
    this.lastGroup = null;
    this.revision++;
    return next;
  }

  /** A text changed from outside (a loaded take, an inserted result) is a step of its own. */
  sync(text: string): void {
    if (text === this.current.text) return;
    this.lastGroup = null;
    this.record({ text, cursor: text.length });
  }
}
