import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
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
