import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import ConfirmDialog from './ConfirmDialog.svelte';
import DialogHarness from './DialogHarness.test.svelte';

const opener = () => document.getElementById('opener') as HTMLButtonElement;
const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document, { key: 'Tab', shiftKey });

describe('Dialog', () => {
  it('is a modal dialog named by its title and described by what it points at', () => {
    render(DialogHarness, { dialog: { title: 'Pick a take', describedby: 'harness-message' }, onclose: vi.fn() });
    const dialog = screen.getByRole('dialog', { name: 'Pick a take' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(within(dialog).getByRole('heading', { name: 'Pick a take' })).toBeTruthy();
    expect(dialog.getAttribute('aria-describedby')).toBe('harness-message');
    expect(dialog.hasAttribute('aria-busy')).toBe(false);
  });

  it('takes its name from labelledby or label when it has no title, and can be an alert dialog', () => {
    const first = render(DialogHarness, { dialog: { labelledby: 'harness-message' }, onclose: vi.fn() });
    expect(screen.getByRole('dialog', { name: 'Pick one.' })).toBeTruthy();
    first.unmount();
    render(DialogHarness, { dialog: { role: 'alertdialog', label: 'Browse', busy: true }, onclose: vi.fn() });
    const dialog = screen.getByRole('alertdialog', { name: 'Browse' });
    expect(dialog.hasAttribute('aria-labelledby')).toBe(false);
    expect(dialog.getAttribute('aria-busy')).toBe('true');
  });

  it('starts at the first control and wraps Tab and Shift+Tab over the enabled ones', async () => {
    render(DialogHarness, { dialog: { title: 'Pick' }, onclose: vi.fn() });
    const first = screen.getByRole('button', { name: 'first' });
    const last = screen.getByRole('button', { name: 'last' });
    expect(document.activeElement).toBe(first);
    await tab(true);
    expect(document.activeElement).toBe(last);
    await tab();
    expect(document.activeElement).toBe(first);
    // Inside the order the browser moves on by itself: the trap does not take the key.
    screen.getByRole('textbox', { name: 'middle' }).focus();
    const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });

  it('gives the focus back to the opener when it closes, or to the element it is told', async () => {
    const view = render(DialogHarness, { open: false, onclose: vi.fn() });
    opener().focus();
    await view.rerender({ open: true });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'first' }));
    await view.rerender({ open: false });
    expect(document.activeElement).toBe(opener());

    const elsewhere = document.createElement('button');
    document.body.append(elsewhere);
    await view.rerender({ open: true, dialog: { restoreTo: () => elsewhere } });
    await view.rerender({ open: false });
    expect(document.activeElement).toBe(elsewhere);
    elsewhere.remove();
  });

  it('closes on Escape from inside, and the page below does not hear that Escape', async () => {
    const onclose = vi.fn();
    const onpagekey = vi.fn();
    render(DialogHarness, { dialog: { title: 'Pick' }, onclose, onpagekey });
    await fireEvent.keyDown(screen.getByRole('button', { name: 'first' }), { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(onpagekey).not.toHaveBeenCalled();
    await fireEvent.keyDown(screen.getByRole('button', { name: 'first' }), { key: 'Enter' });
    expect(onclose).toHaveBeenCalledTimes(1);
    expect(onpagekey).toHaveBeenCalledWith('Enter');
    // An Escape elsewhere on the page is not this dialog's.
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('with escape "window" closes on an Escape anywhere on the page', async () => {
    const onclose = vi.fn();
    render(DialogHarness, { dialog: { title: 'Pick', escape: 'window' }, onclose });
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('closes from a named backdrop button that is out of the Tab order', async () => {
    const onclose = vi.fn();
    render(DialogHarness, { dialog: { title: 'Pick', backdropLabel: 'Keep it' }, onclose });
    const backdrop = screen.getByRole('button', { name: 'Keep it' });
    expect(backdrop.tabIndex).toBe(-1);
    expect(screen.getByRole('dialog').contains(backdrop)).toBe(false);
    await fireEvent.click(backdrop);
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('without a backdrop name closes on a click on the backdrop, not on one inside', async () => {
    const onclose = vi.fn();
    render(DialogHarness, { dialog: { title: 'Pick' }, onclose });
    const dialog = screen.getByRole('dialog');
    await fireEvent.click(within(dialog).getByText('Pick one.'));
    expect(onclose).not.toHaveBeenCalled();
    await fireEvent.click(dialog.previousElementSibling!);
    expect(onclose).toHaveBeenCalledTimes(1);
  });

  it('while not dismissible neither Escape nor the backdrop closes it', async () => {
    const onclose = vi.fn();
    const view = render(DialogHarness, { dialog: { title: 'Pick', backdropLabel: 'Keep it', dismissible: false }, onclose });
    await fireEvent.keyDown(screen.getByRole('button', { name: 'first' }), { key: 'Escape' });
    await fireEvent.click(screen.getByRole('button', { name: 'Keep it' }));
    expect(onclose).not.toHaveBeenCalled();
    await view.rerender({ dialog: { title: 'Pick', backdropLabel: 'Keep it', dismissible: true } });
    await fireEvent.keyDown(screen.getByRole('button', { name: 'first' }), { key: 'Escape' });
    expect(onclose).toHaveBeenCalledTimes(1);
  });
});

describe('ConfirmDialog', () => {
  it('asks by its title and message, with Cancel focused first', () => {
    render(ConfirmDialog, {
      title: 'Delete Night drive?',
      message: 'This removes it for good.',
      confirmLabel: 'Delete',
      onconfirm: vi.fn(),
      oncancel: vi.fn(),
    });
    const dialog = screen.getByRole('alertdialog', { name: 'Delete Night drive?' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    const description = document.getElementById(dialog.getAttribute('aria-describedby')!);
    expect(description?.textContent?.trim()).toBe('This removes it for good.');
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    expect(
      within(dialog)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Cancel', 'Delete']);
  });

  it('confirms only from its button; Cancel, Escape and the backdrop cancel', async () => {
    const onconfirm = vi.fn();
    const oncancel = vi.fn();
    render(ConfirmDialog, {
      title: 'Empty?',
      message: 'Sure?',
      confirmLabel: 'Empty',
      backdropLabel: 'Keep them',
      onconfirm,
      oncancel,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Escape' });
    await fireEvent.click(screen.getByRole('button', { name: 'Keep them' }));
    expect(oncancel).toHaveBeenCalledTimes(3);
    expect(onconfirm).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByRole('button', { name: 'Empty' }));
    expect(onconfirm).toHaveBeenCalledTimes(1);
    expect(oncancel).toHaveBeenCalledTimes(3);
  });

  it('offers only Cancel when there is nothing to confirm', () => {
    render(ConfirmDialog, { title: 'Empty?', message: 'Nothing to delete.', onconfirm: vi.fn(), oncancel: vi.fn() });
    expect(
      within(screen.getByRole('alertdialog'))
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['Cancel']);
  });
});

describe('Dialog as a side sheet', () => {
  it('starts on the sheet itself when told, and Tab goes round the given items only', async () => {
    render(DialogHarness, {
      dialog: { title: 'Take', placement: 'side', initialFocus: 'dialog', trapItems: 'button:not([disabled])' },
      onclose: vi.fn(),
    });
    const dialog = screen.getByRole('dialog', { name: 'Take' });
    expect(document.activeElement).toBe(dialog);
    await fireEvent.keyDown(dialog, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'last' }));
  });
});
