import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../../test/fakes';
import FeedbackPanel from './FeedbackPanel.svelte';

const opened = { ok: true, data: { diagAttached: false } };

describe('the feedback card', () => {
  it('without a diagnostics upload the switch is disabled and each kind opens with the flag false', async () => {
    const core = installFakeCore({ 'feedback:last-diag-ref': { ok: true, data: null }, 'feedback:open': opened });
    render(FeedbackPanel);
    const card = screen.getByRole('region', { name: 'Feedback' });
    await flush();
    const toggle = within(card).getByRole('switch', { name: /Attach my latest diagnostics reference/ }) as HTMLButtonElement;
    expect(toggle.disabled).toBe(true);
    expect(toggle.textContent).toContain('None sent yet. Send one from Settings, Diagnostics first.');
    // The kinds are disabled while a form is being opened: each is pressed once the last answered.
    for (const [i, label] of ['Report a bug', 'Request a feature', 'Ask a question'].entries()) {
      const button = within(card).getByRole('button', { name: label }) as HTMLButtonElement;
      await waitFor(() => expect(button.disabled).toBe(false));
      await fireEvent.click(button);
      await waitFor(() => expect(core.callsOf('feedback:open')).toHaveLength(i + 1));
    }
    expect(core.callsOf('feedback:open').map((c) => c.args)).toEqual([
      ['bug', false],
      ['feature', false],
      ['question', false],
    ]);
    expect(await within(card).findByRole('status')).toHaveProperty('textContent', 'The form opened in your browser.');
  });

  it('with a reference, "attach" on passes the flag true; a failure is shown', async () => {
    const core = installFakeCore({
      'feedback:last-diag-ref': { ok: true, data: 'diag-0a1b2c3d' },
      'feedback:open': (kind: string) => (kind === 'bug' ? { ok: false, error: 'no browser' } : opened),
    });
    render(FeedbackPanel);
    const card = screen.getByRole('region', { name: 'Feedback' });
    const toggle = await waitFor(() => {
      const t = within(card).getByRole('switch') as HTMLButtonElement;
      expect(t.disabled).toBe(false);
      return t;
    });
    expect(toggle.textContent).toContain('Adds diag-0a1b2c3d to the form so the report and its logs connect.');
    await fireEvent.click(toggle);
    await fireEvent.click(within(card).getByRole('button', { name: 'Ask a question' }));
    await waitFor(() => expect(core.callsOf('feedback:open').map((c) => c.args)).toEqual([['question', true]]));
    await fireEvent.click(within(card).getByRole('button', { name: 'Report a bug' }));
    await within(card).findByText('The form could not be opened: no browser');
    expect(core.callsOf('feedback:open').at(-1)!.args).toEqual(['bug', true]);
  });
});
