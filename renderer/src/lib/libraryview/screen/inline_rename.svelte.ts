import { tick } from 'svelte';

const onBodyOr = (el: Element | null) => document.activeElement === document.body || document.activeElement === el;

/**
 * A name edited in place in a row: Enter or leaving the field saves the draft, Escape drops it, and
 * an edit ended from the keyboard gives the focus back to the rename button. A refused save keeps
 * the field open with the refusal, and the focus in the field unless the user has put it elsewhere.
 */
export class InlineRename {
  editing = $state(false);
  draft = $state('');
  saving = $state(false);
  error = $state<string | null>(null);
  input = $state<HTMLInputElement | null>(null);
  button = $state<HTMLButtonElement | null>(null);

  constructor(
    private readonly of: {
      /** The name as stored; a draft equal to it (trimmed) ends the edit without a save. */
      name: () => string;
      /** The refusal of a blank draft. */
      blank: string;
      /** Saves the draft; a text is the refusal. */
      save: (draft: string) => Promise<string | null>;
      /** While true the row neither starts nor saves an edit (it is being removed). */
      blocked?: () => boolean;
      /** Selects the whole name when the edit starts. */
      select?: boolean;
    },
  ) {}

  async start() {
    if (this.editing || this.of.blocked?.()) return;
    this.draft = this.of.name();
    this.error = null;
    this.editing = true;
    await tick();
    this.input?.focus();
    if (this.of.select) this.input?.select();
  }

  async commit(restore: boolean) {
    if (!this.editing || this.saving || this.of.blocked?.()) return;
    if (this.draft.trim() === '') {
      this.error = this.of.blank;
      return;
    }
    if (this.draft.trim() !== this.of.name()) {
      this.saving = true;
      const refused = await this.of.save(this.draft);
      this.saving = false;
      if (refused) {
        this.error = refused;
        if (restore && onBodyOr(this.input)) {
          await tick();
          this.input?.focus();
        }
        return;
      }
    }
    const wasOn = onBodyOr(this.input);
    this.editing = false;
    this.error = null;
    if (!restore) return;
    await tick();
    if (wasOn || document.activeElement === document.body) this.button?.focus();
  }

  keydown = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!this.saving) void this.commit(true);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      if (this.saving) return;
      this.editing = false;
      this.error = null;
      void tick().then(() => this.button?.focus());
    }
  };
}
