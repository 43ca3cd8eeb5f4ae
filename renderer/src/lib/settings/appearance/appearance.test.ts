import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import { getOverrides, readSkin } from '../../skins';
import AppearancePanel from './AppearancePanel.svelte';
import { exportSkin, importSkin } from './skin_editor';

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('style');
  installFakeCore({ 'skins:list': { ok: true, data: [] } });
});
afterEach(() => vi.restoreAllMocks());

const file = (text: string) => new File([text], 'x.quarn-skin', { type: 'application/json' });

describe('skin files', () => {
  it('exports under a file name made of the id, and imports onto the base or dark-3d with the warning', () => {
    const out = exportSkin('dark-3d', { 'color.accent': '#ff0000' });
    expect(out.fileName).toBe('quarn-skin-dark-3d-custom.quarn-skin');
    expect(JSON.parse(out.text)).toEqual({
      id: 'quarn.skin.dark-3d.custom',
      name: 'Dark 3D (custom)',
      version: '1.0.0',
      extends: 'dark-3d',
      tokens: { 'color.accent': '#ff0000' },
      theme: 'dark',
    });
    expect(out.text.endsWith('}\n')).toBe(true);
    const cases: [string, string, string][] = [
      [
        out.text,
        'dark-3d',
        'Imported “Dark 3D (custom)” — 1 token(s) onto the dark-3d skin. Unsigned sideload (not from the catalog).',
      ],
      [
        JSON.stringify({ extends: 'vapour', tokens: { 'color.accent': '#00ff00', 'no.such': '1' } }),
        'dark-3d',
        'Imported “Imported skin” — 1 token(s) onto the dark-3d skin. Unsigned sideload (not from the catalog). unknown base, applied to “dark-3d”; 1 unknown token(s) ignored.',
      ],
      [
        JSON.stringify({ extends: 'infernal', name: 'Hot', tokens: { 'radius.md': '2px' } }),
        'infernal',
        'Imported “Hot” — 1 token(s) onto the infernal skin. Unsigned sideload (not from the catalog).',
      ],
    ];
    for (const [text, base, warning] of cases) expect(importSkin(text)).toEqual({ ok: true, baseId: base, warning });
  });

  it('refuses a malformed file and keeps every stored edit', () => {
    importSkin(JSON.stringify({ extends: 'dark-3d', tokens: { 'color.accent': '#123456' } }));
    const refusals: [string, string][] = [
      ['{not json', 'Not a valid .quarn-skin file (could not parse JSON).'],
      ['[1,2]', 'Not a valid skin descriptor.'],
      [
        JSON.stringify({ tokens: { 'no.such': 'x', 'color.accent': 'x'.repeat(201) } }),
        'No recognised skin tokens in this file.',
      ],
    ];
    for (const [text, error] of refusals) expect(importSkin(text)).toEqual({ ok: false, error });
    expect(getOverrides('dark-3d')).toEqual({ 'color.accent': '#123456' });
  });
});

describe('the appearance card', () => {
  it('chooses a skin, edits and resets a token on the root, and exports the edits', async () => {
    render(AppearancePanel);
    const cathedral = screen.getByRole('button', { name: /Cathedral/ });
    await fireEvent.click(cathedral);
    expect([cathedral.getAttribute('aria-pressed'), document.documentElement.dataset.skin, readSkin()]).toEqual([
      'true',
      'cathedral',
      'cathedral',
    ]);
    const exportButton = () => screen.getByRole('button', { name: /Export/ }) as HTMLButtonElement;
    expect(exportButton().disabled).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Edit current skin' }));
    const field = screen.getByLabelText('radius.md value') as HTMLInputElement;
    await fireEvent.change(field, { target: { value: '3px' } });
    expect(document.documentElement.style.getPropertyValue('--radius-md')).toBe('3px');
    expect(getOverrides('cathedral')).toEqual({ 'radius.md': '3px' });
    expect(screen.getByText('1 edited')).toBeTruthy();
    // Too long to keep: neither stored nor applied.
    await fireEvent.change(screen.getByLabelText('radius.lg value'), { target: { value: 'x'.repeat(201) } });
    expect([getOverrides('cathedral'), document.documentElement.style.getPropertyValue('--radius-lg')]).toEqual([
      { 'radius.md': '3px' },
      '',
    ]);

    const made = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:skin');
    let saved = '';
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      saved = this.download;
    });
    await fireEvent.click(exportButton());
    expect(saved).toBe('quarn-skin-cathedral-custom.quarn-skin');
    expect(JSON.parse(await (made.mock.calls[0][0] as Blob).text()).tokens).toEqual({ 'radius.md': '3px' });

    const row = field.closest('.row')!;
    await fireEvent.click(row.querySelector('button[title="Reset to skin default"]')!);
    expect([getOverrides('cathedral'), document.documentElement.style.getPropertyValue('--radius-md')]).toEqual([{}, '']);
  });

  it('shows a malformed file as an error and an import as a warning on its base skin', async () => {
    render(AppearancePanel);
    const picker = screen.getByLabelText('Skin file') as HTMLInputElement;
    await fireEvent.change(picker, { target: { files: [file('nope')] } });
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent?.trim()).toBe('Not a valid .quarn-skin file (could not parse JSON).'),
    );
    expect(readSkin()).toBe('dark-3d');
    await fireEvent.change(screen.getByLabelText('Skin file'), {
      target: { files: [file(JSON.stringify({ extends: 'light-paper', tokens: { 'color.accent': '#abcdef' } }))] },
    });
    await waitFor(() =>
      expect(screen.getByRole('status').textContent).toMatch(
        /^Imported “Imported skin” — 1 token\(s\) onto the light-paper skin/,
      ),
    );
    expect([readSkin(), getOverrides('light-paper'), document.documentElement.style.getPropertyValue('--color-accent')]).toEqual([
      'light-paper',
      { 'color.accent': '#abcdef' },
      '#abcdef',
    ]);
  });
});
