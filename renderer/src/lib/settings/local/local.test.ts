import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import LocalModelPanel from './LocalModelPanel.svelte';
import { LOADING, statusLine, type LocalModelView } from './local_model';

const view = (extra: Partial<LocalModelView> = {}): LocalModelView => ({
  enabled: true,
  host: '127.0.0.1',
  port: 11434,
  models: [],
  ...extra,
});
const answer = (v: LocalModelView) => ({ ok: true, data: v });
const NO_ANSWER = 'Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and try again.';
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const port = () => screen.getByLabelText('Port') as HTMLInputElement;

describe('the local model status line', () => {
  it('counts and names the listed models, else says whether a test ran', () => {
    const nine = Array.from({ length: 9 }, (_, i) => `m${i + 1}`);
    const cases: [Partial<LocalModelView>, string][] = [
      [{ models: nine }, '9 models available: m1, m2, m3, m4, m5, m6, m7, m8, ...'],
      [{ models: nine.slice(0, 8) }, '8 models available: m1, m2, m3, m4, m5, m6, m7, m8'],
      [{ models: ['llama3'] }, '1 model available: llama3'],
      [{ lastCheckedAt: 1_700_000_000_000 }, 'No models listed yet.'],
      [{}, 'Not tested yet.'],
    ];
    for (const [v, text] of cases) expect(statusLine(view(v)), text).toBe(text);
  });
});

describe('the Local model card', () => {
  it('keeps Test connection off until a changed port is saved, and shows a refused port as the Core said', async () => {
    const core = installFakeCore({
      'local-model:snapshot': answer(view()),
      'local-model:configure': (host: string, p: number) =>
        p >= 1 && p <= 65535
          ? answer(view({ host: host as LocalModelView['host'], port: p }))
          : { ok: false, error: 'enter a port from 1 to 65535' },
      'local-model:test': answer(view({ port: 8080, models: ['llama3', 'qwen2'], lastCheckedAt: 1 })),
    });
    render(LocalModelPanel);
    expect(screen.getByRole('status').textContent).toBe(LOADING);
    await screen.findByText('Not tested yet.');
    expect([button('Save address').disabled, button('Test connection').disabled]).toEqual([true, false]);

    await fireEvent.input(port(), { target: { value: '70000' } });
    expect([button('Save address').disabled, button('Test connection').disabled]).toEqual([false, true]);
    await fireEvent.click(button('Save address'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('enter a port from 1 to 65535'));
    // The refused port stays in the field to be corrected; the stored one is still the view's.
    expect(port().value).toBe('70000');
    expect(button('Test connection').disabled).toBe(true);

    await fireEvent.input(port(), { target: { value: '8080' } });
    await fireEvent.change(screen.getByLabelText('Address'), { target: { selectedIndex: 1 } });
    await fireEvent.click(button('Save address'));
    await waitFor(() => expect(button('Test connection').disabled).toBe(false));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(core.callsOf('local-model:configure').map((c) => c.args)).toEqual([
      ['127.0.0.1', 70000],
      ['localhost', 8080],
    ]);
    await fireEvent.click(button('Test connection'));
    await screen.findByText('2 models available: llama3, qwen2');
  });

  it('disables Test connection while the local model is off, and draws a refused switch as it is', async () => {
    installFakeCore({
      'local-model:snapshot': answer(view({ enabled: false })),
      'local-model:set-enabled': { ok: false, error: 'local model settings could not be saved' },
    });
    render(LocalModelPanel);
    await screen.findByText('Not tested yet.');
    expect(button('Test connection').disabled).toBe(true);
    const toggle = screen.getByRole('switch', { name: /Use a local model/ });
    await fireEvent.click(toggle);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('local model settings could not be saved'));
    expect(screen.getByRole('switch', { name: /Use a local model/ }).getAttribute('aria-checked')).toBe('false');
    expect(button('Test connection').disabled).toBe(true);
  });

  it('shows a failed test’s text even though the snapshot read after it succeeded', async () => {
    const core = installFakeCore({
      'local-model:snapshot': answer(view()),
      'local-model:test': { ok: false, error: NO_ANSWER },
    });
    render(LocalModelPanel);
    await screen.findByText('Not tested yet.');
    core.answers['local-model:snapshot'] = answer(view({ lastCheckedAt: 2, lastError: NO_ANSWER }));
    await fireEvent.click(button('Test connection'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(NO_ANSWER));
    expect(screen.getByText('No models listed yet.')).toBeTruthy();
    expect(core.calls.map((c) => c.channel)).toEqual(['local-model:snapshot', 'local-model:test', 'local-model:snapshot']);
  });
});
