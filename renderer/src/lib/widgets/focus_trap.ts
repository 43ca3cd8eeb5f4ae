// Keeps keyboard focus inside a dialog while it is open, and gives it back on close. With one
// dialog over another (a derive dialog over the track drawer), only the top one takes Tab.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable]:not([contenteditable="false"])',
].join(',');

export function focusableIn(container: HTMLElement, selector: string = FOCUSABLE): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(selector)).filter(
    (el) => !el.closest('[inert]') && !el.closest('[aria-hidden="true"]'),
  );
}

export interface FocusTrapOptions {
  restoreTo?: () => HTMLElement | null | undefined;
  /** What Tab goes round; every focusable element by default. */
  items?: string;
  /** Where the focus starts: the autofocus or first item, or the dialog itself. */
  start?: 'first' | 'container';
}

// The open traps, the newest last.
const open: HTMLElement[] = [];

export function focusTrap(node: HTMLElement, options: FocusTrapOptions = {}) {
  let opts = options;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
  open.push(node);

  const first =
    opts.start === 'container'
      ? node
      : (node.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(node, opts.items)[0] ?? node);
  first.focus();

  function onKeydown(e: KeyboardEvent) {
    if (e.key !== 'Tab' || open[open.length - 1] !== node) return;
    const items = focusableIn(node, opts.items);
    if (items.length === 0) {
      e.preventDefault();
      node.focus();
      return;
    }
    const active = document.activeElement;
    const firstItem = items[0];
    const lastItem = items[items.length - 1];
    const inside = active instanceof Node && node.contains(active);
    if (!inside) {
      e.preventDefault();
      (e.shiftKey ? lastItem : firstItem).focus();
    } else if (e.shiftKey && (active === firstItem || active === node)) {
      e.preventDefault();
      lastItem.focus();
    } else if (!e.shiftKey && active === lastItem) {
      e.preventDefault();
      firstItem.focus();
    }
  }

  // On the window, so a key sent to the window itself is trapped too.
  window.addEventListener('keydown', onKeydown, true);
  return {
    update(next: FocusTrapOptions = {}) {
      opts = next;
    },
    destroy() {
      window.removeEventListener('keydown', onKeydown, true);
      const at = open.indexOf(node);
      if (at >= 0) open.splice(at, 1);
      const target = opts.restoreTo?.() ?? opener;
      if (target && target.isConnected) target.focus();
    },
  };
}
