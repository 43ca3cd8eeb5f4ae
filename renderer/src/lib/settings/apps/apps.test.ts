import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import type { VexloApi } from '../../features/shell_modules';
import ConnectedAppsPanel from './ConnectedAppsPanel.svelte';
import { buildRows, tagLine } from './connected_apps';

type Reply = { ok: true; data: unknown } | { ok: false; error: string };
const ok = (data: unknown): Reply => ({ ok: true, data });
const fail = (error: string): Reply => ({ ok: false, error });

const sibling = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  version: '1.0.0',
  publisher: 'Vexlo',
  running: false,
  paired: false,
  sendVerbs: [],
  offers: [],
  accepts: [],
  ...extra,
});
const CREATED = Date.UTC(2026, 10, 3, 12) / 1000;
const pairing = (callerId: string, callerName: string, extra: Record<string, unknown> = {}) => ({
  pairId: `pair-${callerId}`,
  callerId,
  callerName,
  scopes: ['analysis.result'],
  createdAt: CREATED,
  revoked: false,
  ...extra,
});
const shortDate = new Date(CREATED * 1000).toLocaleDateString(undefined, { dateStyle: 'short' });

function fakeVexlo(answers: { siblings?: Reply; pairs?: Reply; revoke?: Reply; forgive?: Reply }) {
  const calls: string[] = [];
  const api = {
    siblings: async () => (calls.push('siblings'), answers.siblings ?? ok([])),
    pairs: async () => (calls.push('pairs'), answers.pairs ?? ok([])),
    revoke: async (pairId: string) => (calls.push(`revoke ${pairId}`), answers.revoke ?? ok({ revoked: true })),
    forgive: async (callerId: string) => (calls.push(`forgive ${callerId}`), answers.forgive ?? ok({ forgiven: true })),
  } as unknown as VexloApi;
  return { api, calls };
}

describe('the rows of the Connected apps card', () => {
  it.each([
    [
      'a paired application that is no longer installed stays, to be revoked',
      ok([]),
      ok([pairing('com.example.gone', 'Gone')]),
      [['com.example.gone', 'Gone', `Not installed / Paired ${shortDate}`, 'revoke']],
    ],
    [
      'an installed, running application with its pairing and verbs',
      ok([sibling('com.example.sib', 'Sib', { running: true, sendVerbs: ['track.open', 'analysis.request'] })]),
      ok([pairing('com.example.sib', 'Sib')]),
      [['com.example.sib', 'Sib', `Installed / Running / Paired ${shortDate}`, 'revoke']],
    ],
    [
      'a revoked pairing does not count: installed shows Connect, uninstalled disappears',
      ok([sibling('com.example.sib', 'Sib')]),
      ok([pairing('com.example.sib', 'Sib', { revoked: true }), pairing('com.example.gone', 'Gone', { revoked: true })]),
      [['com.example.sib', 'Sib', 'Installed', 'connect']],
    ],
    [
      'a failed siblings call shows only the paired applications',
      fail('disabled: connected apps are off'),
      ok([pairing('com.example.sib', 'Sib')]),
      [['com.example.sib', 'Sib', `Not installed / Paired ${shortDate}`, 'revoke']],
    ],
    [
      'a failed pairs call shows the siblings without pairings',
      ok([sibling('com.example.sib', 'Sib'), sibling('com.example.two', 'Two')]),
      fail('io: pair store unreadable'),
      [
        ['com.example.sib', 'Sib', 'Installed', 'connect'],
        ['com.example.two', 'Two', 'Installed', 'connect'],
      ],
    ],
    [
      'siblings come first in their order, then pairings of other callers in theirs',
      ok([sibling('b', 'B'), sibling('a', 'A')]),
      ok([pairing('z', 'Z'), pairing('a', 'A'), pairing('y', 'Y'), pairing('z', 'Z again', { pairId: 'second' })]),
      [
        ['b', 'B', 'Installed', 'connect'],
        ['a', 'A', `Installed / Paired ${shortDate}`, 'revoke'],
        ['z', 'Z', `Not installed / Paired ${shortDate}`, 'revoke'],
        ['y', 'Y', `Not installed / Paired ${shortDate}`, 'revoke'],
      ],
    ],
  ])('%s', (_name, siblings, pairs, expected) => {
    const rows = buildRows(siblings, pairs);
    expect(rows.map((r) => [r.id, r.name, tagLine(r), r.pair ? 'revoke' : r.installed ? 'connect' : 'none'])).toEqual(expected);
  });
});

describe('the Connected apps card', () => {
  it('shows nothing without the sibling module', () => {
    const view = render(ConnectedAppsPanel, { api: null });
    expect(view.container.textContent?.trim()).toBe('');
  });

  it('says no other apps are installed when there are no rows', async () => {
    const { api } = fakeVexlo({});
    render(ConnectedAppsPanel, { api });
    await screen.findByText('No other Vexlo apps are installed.');
    expect(screen.getByRole('region', { name: 'Connected apps' })).toBeTruthy();
  });

  it('lists a row with its tags and verbs, and revokes it', async () => {
    const { api, calls } = fakeVexlo({
      siblings: ok([sibling('com.example.sib', 'Sib', { running: true, sendVerbs: ['track.open'] })]),
      pairs: ok([pairing('com.example.sib', 'Sib')]),
    });
    render(ConnectedAppsPanel, { api });
    const item = (await screen.findByText('Sib')).closest('li')!;
    expect(within(item).getByText(`Installed / Running / Paired ${shortDate}`)).toBeTruthy();
    expect(within(item).getByText('Can send: track.open')).toBeTruthy();
    await fireEvent.click(within(item).getByRole('button', { name: 'Revoke' }));
    await screen.findByText('Sib is disconnected.');
    await waitFor(() => expect(calls).toEqual(['siblings', 'pairs', 'revoke pair-com.example.sib', 'siblings', 'pairs']));
  });

  it('lets an installed, unpaired app connect again, promising a confirmation', async () => {
    const { api, calls } = fakeVexlo({ siblings: ok([sibling('com.example.sib', 'Sib')]) });
    render(ConnectedAppsPanel, { api });
    await fireEvent.click(await screen.findByRole('button', { name: 'Connect' }));
    await screen.findByText('Quarn will ask you to confirm Sib the next time the two apps connect.');
    await waitFor(() => expect(calls).toEqual(['siblings', 'pairs', 'forgive com.example.sib', 'siblings', 'pairs']));
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy();
  });

  it.each([
    [
      'revoke',
      'a known code',
      fail('not_started: the sibling routes are not up'),
      'Quarn is still connecting to your other apps. Try again in a moment.',
    ],
    ['revoke', 'an unknown text', fail('io: disk full'), "Sib couldn't be disconnected. Try again."],
    [
      'connect',
      'a known code',
      fail('disabled: off'),
      'Connected apps are turned off in this copy of Quarn. Restart Quarn to try again.',
    ],
    ['connect', 'an unknown text', fail('boom'), "Sib couldn't be connected. Try again."],
  ])('a %s that fails with %s says so in the sibling wording', async (action, _name, answer, text) => {
    const paired = action === 'revoke';
    const { api } = fakeVexlo({
      siblings: ok([sibling('com.example.sib', 'Sib')]),
      pairs: ok(paired ? [pairing('com.example.sib', 'Sib')] : []),
      revoke: answer,
      forgive: answer,
    });
    render(ConnectedAppsPanel, { api });
    await fireEvent.click(await screen.findByRole('button', { name: paired ? 'Revoke' : 'Connect' }));
    expect((await screen.findByRole('status')).textContent).toBe(text);
  });
});
