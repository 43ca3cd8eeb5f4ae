// How long a toast that only tells something stays: it closes by itself after a few seconds.
// Toasts that hold an action of their own (try a send again, apply, restart, play) stay until the
// user acts or dismisses them, and errors stay until the next success clears them.

export const TOAST_MS = 6000;

/** A shown text that clears itself TOAST_MS after it was shown; a newer text starts the time anew. */
export class TransientText {
  text = $state('');
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly ms = TOAST_MS) {}

  show(text: string): void {
    this.stop();
    this.text = text;
    if (text !== '') {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.text = '';
      }, this.ms);
    }
  }

  clear(): void {
    this.stop();
    this.text = '';
  }

  private stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
