import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import type { StemProviderView, StemsSnapshot } from '../../stems/stem_text';
import StemSettingsPanel from './StemSettingsPanel.svelte';

const provider = (id: string, extra: Partial<StemProviderView> = {}): StemProviderView => ({
  id,
  name: `${id} pack`,
  version: '1.0.0',
  label: id.toUpperCase(),
  description: 'splits',
  model: 'mdx',
  stems: ['stem.vocals', 'stem.drums'],
  ready: true,
  license: { code: 'MIT' },
  ...extra,
});
const snap = (settings: StemsSnapshot['settings'], providers: StemProviderView[]): StemsSnapshot => ({ settings, providers });
const radio = (name: string) => screen.getByRole('radio', { name: new RegExp(name) }) as HTMLInputElement;

describe('the stems card', () => {
  it('checks the htdemucs separator when no default is set, and a separator that is not ready cannot be chosen', async () => {
    const core = installFakeCore({
      'stems:set-settings': { ok: true, data: snap({ backend: 'auto', defaultProvider: 'sepb' }, [provider('sepb')]) },
      'stems:snapshot': {
        ok: true,
        data: snap({ backend: 'auto' }, [
          provider('sepa'),
          provider('sepb', { model: 'htdemucs' }),
          provider('sepc', { ready: false }),
        ]),
      },
    });
    render(StemSettingsPanel);
    await waitFor(() => expect(radio('^SEPB').checked).toBe(true));
    expect([radio('^SEPA').checked, radio('^SEPC').disabled, radio('Automatic').checked]).toEqual([false, true, true]);
    expect(screen.getAllByText('Code terms: MIT')).toHaveLength(3);
    // Picking the separator shown as chosen stores it as the default.
    await fireEvent.click(radio('^SEPB'));
    await waitFor(() => expect(core.callsOf('stems:set-settings').map((c) => c.args)).toEqual([[{ defaultProvider: 'sepb' }]]));
  });

  it('saves a choice and shows the answered snapshot; a refused change keeps the old one and shows why', async () => {
    const core = installFakeCore({
      'stems:snapshot': {
        ok: true,
        data: snap({ backend: 'auto', defaultProvider: 'sepa' }, [provider('sepa'), provider('sepb')]),
      },
      'stems:set-settings': {
        ok: true,
        data: snap({ backend: 'auto', defaultProvider: 'sepb' }, [provider('sepa'), provider('sepb')]),
      },
    });
    render(StemSettingsPanel);
    await waitFor(() => expect(radio('^SEPA').checked).toBe(true));
    await fireEvent.click(radio('^SEPB'));
    await waitFor(() => expect(core.callsOf('stems:set-settings').map((c) => c.args)).toEqual([[{ defaultProvider: 'sepb' }]]));
    await waitFor(() => expect(radio('^SEPB').checked).toBe(true));

    core.answers['stems:set-settings'] = { ok: false, error: 'unknown stem backend' };
    await fireEvent.click(radio('CPU only'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('unknown stem backend'));
    expect(core.callsOf('stems:set-settings')[1].args).toEqual([{ backend: 'cpu' }]);
    expect([radio('Automatic').checked, radio('CPU only').checked, radio('^SEPB').checked]).toEqual([true, false, true]);
  });

  it('offers the Plugins page without a separator, and shows a failed read', async () => {
    installFakeCore({ 'stems:snapshot': { ok: true, data: snap({ backend: 'gpu' }, []) } });
    const { unmount } = render(StemSettingsPanel);
    await waitFor(() => expect(screen.getByText('No stem separator is installed yet.')).toBeTruthy());
    expect(screen.getByRole('button', { name: 'Open Plugins' })).toBeTruthy();
    expect(radio('GPU only').checked).toBe(true);
    unmount();
    installFakeCore({ 'stems:snapshot': { ok: false, error: 'stems service is not running' } });
    render(StemSettingsPanel);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('stems service is not running'));
    expect(screen.queryByText('Checking installed separators...')).toBeNull();
  });
});
