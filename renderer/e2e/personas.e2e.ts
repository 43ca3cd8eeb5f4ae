// The personas panel on the Styles view against a stub Core whose persona channels keep a list:
// listing, renaming, deleting, and export and import through the shell's gestures.
import { expect, test } from 'vitest';
import { RESULTS_DIR } from './support/app';
import { useHarness } from './support/fixture';
import type { StubCore } from './support/stub_core';

const h = useHarness();

const LABEL = 'keeps the feel, not a voice clone';
const persona = (id: string, name: string, createdAt: number, over: Record<string, unknown> = {}) => ({
  schema: 1,
  id,
  name,
  createdAt,
  sourceTrackId: '01J0000000000000000000TAKE',
  styleChips: ['synthwave', 'warm pads'],
  referenceClip: 'reference.wav',
  seedPolicy: 'fixed',
  vocalDescription: 'breathy alto',
  recipe: { schema: 1 },
  label: LABEL,
  ...over,
});

/** The persona channels over a list kept newest first, with the Core's refusals. */
function personaChannels(stub: StubCore, initial: ReturnType<typeof persona>[]) {
  let items = [...initial];
  const text = (v: unknown) => (v === undefined || v === null ? 'null' : String(v));
  stub.on('personas:list', () => ({ ok: true, data: [...items].sort((a, b) => b.createdAt - a.createdAt) }));
  stub.on('personas:rename', ([rawId, name]) => {
    if (typeof name !== 'string') return { ok: false, error: 'name is invalid' };
    const id = text(rawId);
    const found = items.find((p) => p.id === id);
    if (!found) return { ok: false, error: `no persona ${id}` };
    const clean = name.trim().slice(0, 120).trimEnd();
    if (clean === '') return { ok: false, error: 'persona name is required' };
    const renamed = { ...found, name: clean };
    items = items.map((p) => (p.id === id ? renamed : p));
    return { ok: true, data: renamed };
  });
  stub.on('personas:delete', ([rawId]) => {
    const id = text(rawId);
    if (!items.some((p) => p.id === id)) return { ok: false, error: `no persona ${id}` };
    items = items.filter((p) => p.id !== id);
    return { ok: true, data: null };
  });
  return { items: () => items };
}

test('the personas panel lists, renames and deletes persona cards', async () => {
  const stub = await h.core();
  const store = personaChannels(stub, [
    persona('01JAAAAAAAAAAAAAAAAAAAAAAA', 'Night drive', 2),
    persona('01JBBBBBBBBBBBBBBBBBBBBBBB', 'Porch blues', 1, {
      styleChips: [],
      vocalDescription: '',
      referenceClip: undefined,
      seedPolicy: 'random',
    }),
  ]);
  const { page } = await h.open(stub);
  await page.getByRole('button', { name: 'Styles' }).click();
  const panel = page.getByRole('region', { name: 'Personas' });
  await panel.getByText("A persona keeps a take's feel for new songs. It is never a voice clone.").waitFor();
  const night = panel.getByRole('article', { name: 'Night drive' });
  await night.getByText('Seed fixed · breathy alto').waitFor();
  expect(await night.getByRole('listitem').allTextContents()).toEqual(['synthwave', 'warm pads']);
  await panel.getByRole('article', { name: 'Porch blues' }).getByText('Seed random · no reference clip').waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/personas-panel.png` });

  // Rename: the field takes focus with its text selected; the same name sends nothing.
  await night.getByRole('button', { name: 'Rename' }).click();
  const field = panel.getByRole('textbox', { name: 'Persona name' });
  await expect.poll(() => field.evaluate((el) => el === document.activeElement), { timeout: 10_000 }).toBe(true);
  expect(await field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 11]);
  await page.keyboard.press('Enter');
  await field.waitFor({ state: 'detached' });
  expect(stub.callsOf('personas:rename')).toEqual([]);

  await night.getByRole('button', { name: 'Rename' }).click();
  await field.fill('  Midnight drive ');
  await page.keyboard.press('Enter');
  const midnight = panel.getByRole('article', { name: 'Midnight drive' });
  await midnight.getByRole('heading', { name: 'Midnight drive' }).waitFor();
  expect(stub.callsOf('personas:rename').map((c) => c.args)).toEqual([['01JAAAAAAAAAAAAAAAAAAAAAAA', 'Midnight drive']]);
  // Focus is back on the Rename button of the card.
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent), { timeout: 10_000 }).toBe('Rename');

  // Delete: the dialog guards it; Escape keeps the persona, confirming removes it.
  await midnight.getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByRole('heading', { name: 'Delete Midnight drive?' }).waitFor();
  await page.screenshot({ path: `${RESULTS_DIR}/personas-delete.png` });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await expect.poll(() => page.evaluate(() => document.activeElement?.textContent), { timeout: 10_000 }).toBe('Delete');
  await midnight.getByRole('button', { name: 'Delete' }).click();
  await dialog.getByRole('button', { name: 'Delete persona' }).click();
  await panel.getByText('Persona deleted.').waitFor();
  expect(await midnight.count()).toBe(0);
  expect(stub.callsOf('personas:delete').map((c) => c.args)).toEqual([['01JAAAAAAAAAAAAAAAAAAAAAAA']]);
  expect(store.items().map((p) => p.name)).toEqual(['Porch blues']);
});

test('export and import go through the shell; an imported card is marked new; refusals show the Core text', async () => {
  const stub = await h.core();
  personaChannels(stub, [persona('01JAAAAAAAAAAAAAAAAAAAAAAA', 'Night drive', 2)]);
  const imported = persona('01JCCCCCCCCCCCCCCCCCCCCCCC', 'Imported groove', 3, { referenceClip: undefined });
  const app = await h.open(stub, {
    shell: {
      gestures: {
        'personas:export': { ok: true, data: true },
        'personas:import': { ok: true, data: imported },
      },
    },
  });
  const { page } = app;
  await page.getByRole('button', { name: 'Styles' }).click();
  const panel = page.getByRole('region', { name: 'Personas' });
  await panel.getByRole('article', { name: 'Night drive' }).getByRole('button', { name: 'Export card' }).click();
  await panel.getByText('Persona card saved.').waitFor();
  await panel.getByRole('button', { name: 'Import card' }).click();
  const fresh = panel.getByRole('article', { name: 'Imported groove' });
  await fresh.getByText('New').waitFor();
  await panel.getByText('Imported persona Imported groove.').waitFor();
  const gestures = (await app.shellLog()).filter((c) => c.cmd === 'core_gesture').map((c) => c.args);
  expect(gestures).toEqual([
    { channel: 'personas:export', args: ['01JAAAAAAAAAAAAAAAAAAAAAAA'] },
    { channel: 'personas:import', args: [] },
  ]);
  // Gesture channels never reach the Core directly.
  expect(stub.callsOf('personas:export')).toEqual([]);

  // The Core refuses a rename: the editor stays open with the Core's text above the cards.
  stub.on('personas:rename', { ok: false, error: 'invalid persona: name has a control character' });
  await fresh.getByRole('button', { name: 'Rename' }).click();
  await panel.getByRole('textbox', { name: 'Persona name' }).fill('Other');
  await fresh.getByRole('button', { name: 'Save' }).click();
  await panel.getByRole('alert').getByText('invalid persona: name has a control character').waitFor();
  expect(await panel.getByRole('textbox', { name: 'Persona name' }).count()).toBe(1);
  await panel.getByRole('button', { name: 'Cancel' }).click();
  await panel.getByRole('textbox').waitFor({ state: 'detached' });
});
