import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakes';
import ProcessorProviderCard from './ProcessorProviderCard.svelte';
import {
  capabilityName,
  detailFacts,
  legalStatus,
  legalTone,
  runtimeLine,
  type ProcessorProviderDetail,
  type ProcessorProviderView,
  type ProcessorSettings,
} from './providers';

const provider = (over: Partial<ProcessorProviderView> = {}): ProcessorProviderView => ({
  id: 'vx.lab.tempo',
  name: 'Lab Tempo',
  version: '0.4.0',
  capabilities: ['bpm-detect', 'key-detect'],
  runtime: 'native-sidecar',
  legalStatus: 'evaluation-only',
  requiresAcknowledgement: true,
  acknowledged: false,
  ...over,
});
const settings = (over: Partial<ProcessorSettings> = {}): ProcessorSettings => ({
  defaults: {},
  providers: [provider()],
  acknowledgements: {},
  ...over,
});
const evaluation = {
  status: 'evaluation-only',
  distribution: 'private-lab',
  codeLicense: 'MIT',
  modelLicense: 'CC-BY-NC-4.0',
  dependencyLicenses: ['BSD-3-Clause', 'Apache-2.0'],
  termsUrl: 'https://example.invalid/terms',
  noticePath: 'NOTICE.md',
  upstreamRevision: 'abc123',
  acknowledgement: 'Only for private evaluation; outputs may not be published.',
  releaseBlocker: 'model licence is non-commercial',
};
const detail = (over: Partial<ProcessorProviderDetail> = {}): ProcessorProviderDetail => ({
  ...provider(),
  codeLicense: 'GPL-3.0',
  author: 'Lab',
  evaluation,
  ...over,
});

describe('provider labels', () => {
  it.each([
    ['commercial-candidate', 'Commercial candidate'],
    ['evaluation-only', 'Evaluation only'],
    ['licence-required', 'Terms required'],
    ['blocked', 'Blocked'],
    ['unreviewed', 'Disclosure missing'],
    ['toString', 'Disclosure missing'],
  ])('legal status %s reads %s', (status, label) => {
    expect(legalStatus(status)).toBe(label);
  });

  it('capabilities, tone and runtime line', () => {
    expect(['bpm-detect', 'key-detect', 'other'].map(capabilityName)).toEqual(['BPM', 'Key', 'Key']);
    expect(legalTone(provider())).toBe('warning');
    expect(legalTone(provider({ requiresAcknowledgement: false }))).toBe('success');
    expect(runtimeLine(provider({ runtime: 'built-in', version: '1' }))).toBe('1 · Built into Quarn · No download');
    expect(runtimeLine(provider())).toBe('0.4.0 · Local native sidecar · Installed on demand');
  });

  it('detail facts with a full evaluation, and without one', () => {
    expect(detailFacts(detail())).toEqual([
      { label: 'Version', value: '0.4.0' },
      { label: 'Runtime', value: 'Local native sidecar' },
      { label: 'Capabilities', value: 'BPM, Key' },
      { label: 'Author', value: 'Lab' },
      { label: 'Code terms', value: 'MIT' },
      { label: 'Model terms', value: 'CC-BY-NC-4.0' },
      { label: 'Distribution', value: 'private-lab' },
      { label: 'Upstream revision', value: 'abc123' },
      { label: 'Notice record', value: 'NOTICE.md' },
      { label: 'Dependencies', value: 'BSD-3-Clause, Apache-2.0' },
      { label: 'Promotion blocker', value: 'model licence is non-commercial' },
    ]);
    const bare = detailFacts(detail({ runtime: 'built-in', capabilities: ['bpm-detect'], evaluation: undefined }));
    expect(bare).toEqual([
      { label: 'Version', value: '0.4.0' },
      { label: 'Runtime', value: 'Built into Quarn (worker thread)' },
      { label: 'Capabilities', value: 'BPM' },
      { label: 'Author', value: 'Lab' },
      { label: 'Code terms', value: 'GPL-3.0' },
    ]);
    const noDeps = detailFacts(
      detail({ evaluation: { ...evaluation, modelLicense: undefined, releaseBlocker: undefined, dependencyLicenses: [] } }),
    );
    expect(noDeps.find((f) => f.label === 'Dependencies')?.value).toBe('None declared');
    expect(noDeps.map((f) => f.label)).not.toContain('Model terms');
    expect(noDeps.map((f) => f.label)).not.toContain('Promotion blocker');
  });
});

describe('ProcessorProviderCard', () => {
  it('an acknowledged provider becomes a default without the dialog', async () => {
    const next = settings({ defaults: { 'bpm-detect': 'vx.lab.tempo' } });
    const core = installFakeCore({ 'processors:set-default': { ok: true, data: next } });
    const onSettings = vi.fn();
    render(ProcessorProviderCard, { provider: provider({ acknowledged: true }), settings: settings(), onSettings });
    expect(screen.getByText('Acknowledged')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Select for BPM' }));
    await waitFor(() => expect(onSettings).toHaveBeenCalledWith(next));
    expect(core.callsOf('processors:set-default')[0].args).toEqual(['bpm-detect', 'vx.lab.tempo']);
    expect(core.callsOf('processors:detail')).toEqual([]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('marks the default capability and heads at the given level', () => {
    installFakeCore({});
    render(ProcessorProviderCard, {
      provider: provider({ requiresAcknowledgement: false }),
      settings: settings({ defaults: { 'key-detect': 'vx.lab.tempo' } }),
      headingLevel: 2,
      onSettings: () => {},
    });
    expect(screen.getByRole('heading', { level: 2, name: 'Lab Tempo' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Key default' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Select for BPM' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByText('Evaluation only')).toBeTruthy();
    // No callbacks, no pack buttons.
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
  });

  it('a provider that needs acknowledging opens the disclosure; confirming acknowledges, then saves the default', async () => {
    const acked = settings({ providers: [provider({ acknowledged: true })] });
    const saved = settings({ defaults: { 'key-detect': 'vx.lab.tempo' } });
    const core = installFakeCore({
      'processors:detail': { ok: true, data: detail() },
      'processors:acknowledge': { ok: true, data: acked },
      'processors:set-default': { ok: true, data: saved },
    });
    const onSettings = vi.fn();
    render(ProcessorProviderCard, { provider: provider(), settings: settings(), onSettings });
    await fireEvent.click(screen.getByRole('button', { name: 'Select for Key' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain('Private evaluation disclosure');
    expect(screen.getByText('Only for private evaluation; outputs may not be published.')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Open provider terms' }).getAttribute('href')).toBe('https://example.invalid/terms');
    const enable = screen.getByRole('button', { name: 'Enable for private evaluation' });
    expect(enable.hasAttribute('disabled')).toBe(true);
    await fireEvent.click(screen.getByRole('switch', { name: /I understand this provider is restricted to private evaluation/ }));
    await fireEvent.click(enable);
    await waitFor(() => expect(onSettings).toHaveBeenCalledTimes(2));
    expect(onSettings.mock.calls.map((c) => c[0])).toEqual([acked, saved]);
    expect(core.callsOf('processors:acknowledge')[0].args).toEqual(['vx.lab.tempo']);
    expect(core.callsOf('processors:set-default')[0].args).toEqual(['key-detect', 'vx.lab.tempo']);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a failed acknowledgement keeps the dialog and shows the Core text', async () => {
    installFakeCore({
      'processors:detail': { ok: true, data: detail() },
      'processors:acknowledge': { ok: false, error: 'processor has no evaluation disclosure' },
    });
    render(ProcessorProviderCard, { provider: provider(), settings: settings(), onSettings: () => {} });
    await fireEvent.click(screen.getByRole('button', { name: 'Select for BPM' }));
    await screen.findByRole('dialog');
    await fireEvent.click(screen.getByRole('switch'));
    await fireEvent.click(screen.getByRole('button', { name: 'Enable for private evaluation' }));
    await screen.findByText('processor has no evaluation disclosure');
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('a disclosure without an evaluation record cannot be enabled', async () => {
    installFakeCore({ 'processors:detail': { ok: true, data: detail({ evaluation: undefined }) } });
    render(ProcessorProviderCard, { provider: provider(), settings: settings(), onSettings: () => {} });
    await fireEvent.click(screen.getByRole('button', { name: 'Select for BPM' }));
    await screen.findByRole('dialog');
    expect(screen.getByText('This installed provider has no recorded evaluation disclosure.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Enable for private evaluation' })).toBeNull();
    expect(screen.queryByRole('switch')).toBeNull();
    await fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('Details opens the plain dialog; a provider gone shows the sentence; failures show the Core text', async () => {
    const answers: Record<string, object> = { 'processors:detail': { ok: true, data: detail() } };
    installFakeCore(answers);
    render(ProcessorProviderCard, { provider: provider(), settings: settings(), onSettings: () => {} });
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    const dialog = await screen.findByRole('dialog');
    expect(dialog.textContent).toContain('Audio provider details');
    expect(screen.queryByRole('button', { name: 'Enable for private evaluation' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());

    answers['processors:detail'] = { ok: true, data: null };
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    await screen.findByText('This processor is no longer installed.');
    expect(screen.queryByRole('dialog')).toBeNull();

    answers['processors:detail'] = { ok: false, error: 'processor host is not initialized' };
    await fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    await screen.findByText('processor host is not initialized');
  });

  it('a refused default shows the Core text and re-enables the choices', async () => {
    installFakeCore({
      'processors:set-default': { ok: false, error: 'processor acknowledgement is required before private evaluation' },
    });
    render(ProcessorProviderCard, {
      provider: provider({ requiresAcknowledgement: false }),
      settings: settings(),
      onSettings: () => {},
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Select for BPM' }));
    await screen.findByText('processor acknowledgement is required before private evaluation');
    expect(screen.getByRole('button', { name: 'Select for BPM' }).hasAttribute('disabled')).toBe(false);
  });

  it('pack buttons follow their callbacks and busy; a queued update shows with Cancel', async () => {
    installFakeCore({});
    const onCancel = vi.fn();
    const onRemove = vi.fn();
    render(ProcessorProviderCard, {
      provider: provider(),
      settings: settings(),
      busy: true,
      queue: { id: 'vx.lab.tempo', version: '0.5.0', phase: 'queued', position: 1 },
      onSettings: () => {},
      onRemove,
      onCancel,
    });
    expect(screen.getByText('Update queued for download')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Update' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Remove' }).hasAttribute('disabled')).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});
