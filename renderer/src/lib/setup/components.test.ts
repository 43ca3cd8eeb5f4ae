import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { flush, installFakeCore } from '../../test/fakes';
import ModelLicenseDialog from './ModelLicenseDialog.svelte';
import RecommendedSetup from './RecommendedSetup.svelte';

const choice = (over = {}) => ({
  engineId: 'eng',
  stemsId: 'stems',
  model: 'ACE 3.5B',
  quantization: 'q4',
  backend: 'cuda',
  secondsPer30: 45,
  measured: true,
  licenceNotice: true,
  ...over,
});
const view = (over = {}) => ({
  hardware: 'RTX 4070',
  installed: [] as string[],
  defaultEngine: null,
  recommendation: {
    headline: 'Use the graphics card',
    reason: 'It is fast.',
    choice: choice(),
    alternatives: [choice({ engineId: 'alt', model: 'Small', backend: 'vulkan', secondsPer30: null, licenceNotice: false })],
  },
  ...over,
});
const notice = {
  model: 'ACE 3.5B',
  spdx: 'LicenseRef-X',
  summary: 'Research use',
  termsUrl: 'https://example.invalid/terms',
  revision: 'r1',
};

describe('RecommendedSetup', () => {
  it('shows the choice, and while the view is missing shows the failure through userMessage', async () => {
    installFakeCore({
      'setup:view': { ok: false, error: 'internal: probe' },
      'catalog:list': { ok: true, data: { plugins: [] } },
    });
    const { container } = render(RecommendedSetup);
    expect(container.querySelector('[aria-busy="true"]')).not.toBeNull();
    await waitFor(() => expect(screen.getByText("Setup couldn't continue. Check your connection and try again.")).toBeTruthy());
  });

  it('a build without a catalog says so when set-up is asked for, instead of blaming the connection', async () => {
    const answers: Record<string, unknown> = {
      'setup:view': { ok: true, data: view({ recommendation: { ...view().recommendation, alternatives: [] } }) },
      'catalog:list': { ok: false, error: 'No plug-in catalog is configured for this build.' },
    };
    const core = installFakeCore(answers as never);
    render(RecommendedSetup);
    await fireEvent.click(await screen.findByRole('button', { name: 'Set up recommended' }));
    await screen.findByText('No plug-in catalog is configured for this build.');
    expect(screen.queryByText("Setup couldn't continue. Check your connection and try again.")).toBeNull();
    expect(core.callsOf('plugins:install')).toEqual([]);
    // A catalog that cannot be reached is still the connection text.
    answers['catalog:list'] = { ok: false, error: 'catalog fetch failed: Could not resolve host: catalog.invalid' };
    await fireEvent.click(screen.getByRole('button', { name: 'Set up recommended' }));
    await screen.findByText("Setup couldn't continue. Check your connection and try again.");
  });

  it('an engine neither installed nor published is not offered', async () => {
    installFakeCore({
      'setup:view': { ok: true, data: view() },
      'catalog:list': { ok: true, data: { plugins: [{ manifest: { id: 'other', version: '1' } }] } },
    });
    render(RecommendedSetup);
    await screen.findByText('This engine is not in the plugin catalog yet. It will be offered here once it is published.');
    expect(screen.getByText('NVIDIA CUDA')).toBeTruthy();
    expect(screen.getByText('HTDemucs (4 stems)')).toBeTruthy();
    expect(screen.getByText('ACE 3.5B (q4)')).toBeTruthy();
  });

  it('declining the licence acknowledges nothing, installs nothing and says nothing', async () => {
    const core = installFakeCore({
      'setup:view': { ok: true, data: view() },
      'catalog:list': { ok: true, data: { plugins: [{ manifest: { id: 'eng', version: '1.0.0' } }] } },
      'plugins:model-licenses': { ok: true, data: [notice] },
    });
    render(RecommendedSetup);
    await fireEvent.click(await screen.findByRole('button', { name: 'Set up recommended' }));
    await screen.findByRole('dialog');
    expect(screen.getByRole('heading', { name: 'Read before downloading this engine' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await flush();
    expect(core.callsOf('plugins:acknowledge-model-license')).toEqual([]);
    expect(core.callsOf('plugins:install')).toEqual([]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('acknowledging installs, makes the choice the default, and notes packs missing from the catalog', async () => {
    const core = installFakeCore({
      'setup:view': { ok: true, data: view() },
      'catalog:list': { ok: true, data: { plugins: [{ manifest: { id: 'eng', version: '1.0.0' } }] } },
      'plugins:model-licenses': { ok: true, data: [notice] },
      'plugins:acknowledge-model-license': { ok: true, data: null },
      'plugins:install': { ok: true, data: null },
      'setup:reset-to-recommended': { ok: true, data: view() },
    });
    render(RecommendedSetup);
    await fireEvent.click(await screen.findByRole('button', { name: 'Set up recommended' }));
    await screen.findByRole('dialog');
    const ack = screen.getByRole('button', { name: 'Acknowledge and download' });
    expect(ack.hasAttribute('disabled')).toBe(true);
    await fireEvent.click(screen.getByRole('switch', { name: /I have read these terms/ }));
    await fireEvent.click(ack);
    await screen.findByText('Some parts of this setup are not in the plugin catalog yet, so they were skipped.');
    expect(core.callsOf('plugins:acknowledge-model-license')[0].args).toEqual(['eng', '1.0.0', 'ACE 3.5B', 'r1']);
    expect(core.callsOf('plugins:install')[0].args).toEqual(['eng', '1.0.0']);
    expect(core.callsOf('setup:reset-to-recommended')).toHaveLength(1);
  });

  it('the advanced form lists alternatives with their state and resets to the recommendation', async () => {
    const core = installFakeCore({
      'setup:view': { ok: true, data: view({ installed: ['eng'], defaultEngine: 'eng' }) },
      'catalog:list': { ok: true, data: { plugins: [{ manifest: { id: 'eng', version: '1.0.0' } }] } },
      'setup:reset-to-recommended': { ok: false, error: 'Failed to fetch' },
    });
    render(RecommendedSetup, { advanced: true });
    await screen.findByText('Installed.');
    expect(screen.getByText(/Create uses eng\./)).toBeTruthy();
    expect(screen.getByText('Vulkan, Not measured on this kind of computer yet')).toBeTruthy();
    await waitFor(() => expect(screen.getByRole('button', { name: 'Coming soon' }).hasAttribute('disabled')).toBe(true));
    await fireEvent.click(screen.getByRole('button', { name: 'Reset to recommended' }));
    await screen.findByText('Quarn lost contact with its background service. Restart Quarn to reconnect.');
    expect(core.callsOf('setup:reset-to-recommended')).toHaveLength(1);
  });
});

describe('ModelLicenseDialog', () => {
  it('shows the cap and credit only when given, links only https terms, and Escape answers no', async () => {
    const onClose = vi.fn();
    render(ModelLicenseDialog, {
      pluginName: 'ACE',
      notices: [
        { ...notice, revenueCapUsd: 1000000, attribution: 'Made with ACE' },
        { ...notice, model: 'B', revision: 'r2', revenueCapUsd: 1.5, attribution: ' ', termsUrl: 'javascript:alert(1)' },
      ],
      onAcknowledge: () => {},
      onClose,
    });
    expect(screen.getAllByText('Revenue cap')).toHaveLength(1);
    expect(screen.getByText('Commercial use allowed under $1,000,000 annual revenue')).toBeTruthy();
    expect(screen.getAllByText('Required credit')).toHaveLength(1);
    const links = screen.getAllByRole('link');
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.invalid/terms']);
    expect(links[0].getAttribute('target')).toBe('_blank');
    expect(screen.getByText('javascript:alert(1)').tagName).toBe('SPAN');
    await fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
