// Keeps keyboard focus inside a dialog while it is open, and gives it back on close.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable]:not([contenteditable="false"])',
].join(',');

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.closest('[inert]') && !el.closest('[aria-hidden="true"]'),
  );
}

export interface FocusTrapOptions {
  restoreTo?: () => HTMLElement | null | undefined;
}

export function focusTrap(node: HTMLElement, options: FocusTrapOptions = {}) {
  let opts = options;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');

  const first = node.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(node)[0] ?? node;
  first.focus();

  function onKeydown(e: KeyboardEvent) {
    if (e.key !== 'Tab') return;
    const items = focusableIn(node);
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

  document.addEventListener('keydown', onKeydown, true);
  return {
    update(next: FocusTrapOptions = {}) {
      opts = next;
    },
    destroy() {
      document.removeEventListener('keydown', onKeydown, true);
      const target = opts.restoreTo?.() ?? opener;
      if (target && target.isConnected) target.focus();
    },
  };
}
