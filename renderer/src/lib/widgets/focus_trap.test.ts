import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { focusTrap } from './focus_trap';
import TrapHarness from './TrapHarness.test.svelte';

describe('focusTrap', () => {
  it('starts at the autofocus element and wraps Tab and Shift+Tab', async () => {
    render(TrapHarness, { withButtons: true });
    const [first, , last] = within(screen.getByRole('dialog')).getAllByRole('button');
    expect(document.activeElement?.textContent).toBe('two');
    last.focus();
    await fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(first);
    await fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    (document.body.querySelector('#outside') as HTMLElement).focus();
    await fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
  });

  it('with nothing focusable keeps focus on the dialog', async () => {
    render(TrapHarness, { withButtons: false });
    const dialog = screen.getByRole('dialog');
    expect(document.activeElement).toBe(dialog);
    await fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(dialog);
  });

  it('gives focus back to the opener, or to nothing when the opener is gone', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const view = render(TrapHarness, { withButtons: true });
    view.unmount();
    expect(document.activeElement).toBe(opener);
    opener.focus();
    const again = render(TrapHarness, { withButtons: true });
    opener.remove();
    again.unmount();
    expect(document.activeElement).not.toBe(opener);
  });
});

describe('focusTrap over another', () => {
  function box(html: string): HTMLDivElement {
    const el = document.createElement('div');
    el.innerHTML = html;
    document.body.append(el);
    return el;
  }

  it('lets only the newest trap take Tab, and the older one again once it is gone', async () => {
    const lower = box('<button>a</button><button>b</button>');
    const lowerTrap = focusTrap(lower);
    const upper = box('<button>x</button><button>y</button><button>z</button>');
    const upperTrap = focusTrap(upper);
    const [x, y, z] = upper.querySelectorAll('button');
    // Inside the upper dialog's order the browser moves on: the lower trap must not pull the focus.
    y.focus();
    const middle = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    y.dispatchEvent(middle);
    expect(middle.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(y);
    z.focus();
    await fireEvent.keyDown(z, { key: 'Tab' });
    expect(document.activeElement).toBe(x);
    upperTrap.destroy();
    const [a, b] = lower.querySelectorAll('button');
    b.focus();
    await fireEvent.keyDown(b, { key: 'Tab' });
    expect(document.activeElement).toBe(a);
    lowerTrap.destroy();
    lower.remove();
    upper.remove();
  });

  it('can start on the dialog itself, go round given items only, and trap a Tab sent to the window', async () => {
    const el = box('<button>one</button><input aria-label="field" /><button>two</button><a href="#x">link</a>');
    const trap = focusTrap(el, { start: 'container', items: 'button:not([disabled])' });
    expect(document.activeElement).toBe(el);
    const [one, two] = el.querySelectorAll('button');
    await fireEvent.keyDown(window, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(two);
    await fireEvent.keyDown(window, { key: 'Tab' });
    expect(document.activeElement).toBe(one);
    trap.destroy();
    el.remove();
  });
});
