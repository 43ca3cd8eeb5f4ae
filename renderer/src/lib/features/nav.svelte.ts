// The navigation request store: any code may ask the App frame to show a view, optionally with
// an anchor that one section consumes when it mounts.

export type ViewId = 'home' | 'generate' | 'library' | 'styles' | 'training' | 'plugins' | 'settings';

class NavStore {
  requested = $state<ViewId | null>(null);
  anchor = $state<string | null>(null);

  go(view: ViewId, anchor: string | null = null): void {
    this.requested = view;
    this.anchor = anchor;
  }

  clear(): void {
    this.requested = null;
  }

  /** True exactly once for the pending anchor. */
  consumeAnchor(id: string): boolean {
    if (this.anchor !== id) return false;
    this.anchor = null;
    return true;
  }

  /** Reactive, non-consuming test of the pending anchor. */
  peekAnchor(id: string): boolean {
    return this.anchor === id;
  }
}

export const nav = new NavStore();
