import { describe, expect, it, vi } from 'vitest';
import {
  allInstalledSkinsCss,
  applyOverrides,
  applySkin,
  buildDescriptor,
  clearOverride,
  filterTokenGroups,
  getOverrides,
  injectInstalledSkinsCss,
  installedSkinCss,
  installedSkinEntry,
  parseSkinFile,
  readCachedInstalledSkins,
  readSkin,
  resolveSkin,
  serializeSkin,
  setAllOverrides,
  setOverride,
  SKIN_TOKENS,
  skinFileName,
  syncInstalledSkins,
  tokenGroups,
  tokenToCssVar,
  writeSkin,
  type InstalledSkin,
} from './index';

const root = () => document.documentElement;

describe('tokens', () => {
  it('are the closed vocabulary in order, each with its custom property', () => {
    expect(SKIN_TOKENS).toHaveLength(60);
    expect(new Set(SKIN_TOKENS).size).toBe(60);
    expect(SKIN_TOKENS[0]).toBe('color.bg.base');
    expect(SKIN_TOKENS[SKIN_TOKENS.length - 1]).toBe('stem.piano');
    expect(tokenToCssVar('color.bg.base')).toBe('--color-bg-base');
    expect(tokenToCssVar('motion.duration-fast')).toBe('--motion-duration-fast');
  });

  it('group for the editor with labels and kinds, and filter by name', () => {
    const groups = tokenGroups();
    expect(groups.map((g) => g.label)).toEqual([
      'Color',
      'Radius',
      'Shadow',
      'Spacing',
      'Typography',
      'Motion',
      'Waveform',
      'stem',
    ]);
    expect(groups.find((g) => g.id === 'wave')!.tokens.every((t) => t.kind === 'color')).toBe(true);
    expect(groups.find((g) => g.id === 'stem')!.tokens.every((t) => t.kind === 'text')).toBe(true);
    const filtered = filterTokenGroups(groups, '  SIZE ');
    expect(filtered.map((g) => g.id)).toEqual(['font']);
    expect(filtered[0].tokens.map((t) => t.token)).toHaveLength(7);
    expect(filterTokenGroups(groups, 'nothing-like-this')).toEqual([]);
  });
});

describe('choosing a skin', () => {
  it.each([
    { candidate: 'cathedral', installed: [], id: 'cathedral' },
    { candidate: 'neon', installed: ['neon'], id: 'neon' },
    { candidate: 'neon', installed: [], id: 'dark-3d' },
    { candidate: '', installed: [], id: 'dark-3d' },
    { candidate: null, installed: [], id: 'dark-3d' },
  ])('$candidate with $installed → $id', ({ candidate, installed, id }) => {
    expect(resolveSkin(candidate, new Set(installed))).toBe(id);
  });

  it('an unknown stored id reads as the default and is left stored until the user picks', () => {
    localStorage.setItem('quarn.skin', 'removed-pack');
    expect(readSkin()).toBe('dark-3d');
    expect(localStorage.getItem('quarn.skin')).toBe('removed-pack');
    expect(writeSkin('light-paper')).toBe('light-paper');
    expect(localStorage.getItem('quarn.skin')).toBe('light-paper');
    expect(applySkin('nope', root())).toBe('dark-3d');
    expect(root().getAttribute('data-skin')).toBe('dark-3d');
  });
});

describe('overrides', () => {
  it("switching skins removes the previous skin's inline values and switching back restores them", () => {
    setOverride('infernal', 'color.accent', '#00ff00');
    applyOverrides('infernal', root());
    expect(root().style.getPropertyValue('--color-accent')).toBe('#00ff00');
    applyOverrides('cathedral', root());
    expect(root().style.getPropertyValue('--color-accent')).toBe('');
    applyOverrides('infernal', root());
    expect(root().style.getPropertyValue('--color-accent')).toBe('#00ff00');
    applyOverrides('dark-3d', root());
  });

  it('stores only known tokens with values of at most 200 characters', () => {
    setOverride('dark-3d', 'font.family.ui', 'x'.repeat(200));
    setOverride('dark-3d', 'font.family.mono', 'x'.repeat(201));
    setOverride('dark-3d', 'color.unknown', 'red');
    expect(Object.keys(getOverrides('dark-3d'))).toEqual(['font.family.ui']);
  });

  it('removes a skin entry that becomes empty, and reads unparseable text as none', () => {
    setOverride('cathedral', 'radius.md', '2px');
    clearOverride('cathedral', 'radius.md');
    expect(JSON.parse(localStorage.getItem('quarn.skin.overrides')!)).toEqual({});
    setAllOverrides('infernal', { 'radius.sm': '1px', bogus: 'x', 'radius.lg': 4 });
    expect(getOverrides('infernal')).toEqual({ 'radius.sm': '1px' });
    setAllOverrides('infernal', { bogus: 'x' });
    expect(localStorage.getItem('quarn.skin.overrides')).toBe('{}');
    localStorage.setItem('quarn.skin.overrides', '{not json');
    expect(getOverrides('infernal')).toEqual({});
  });
});

describe('installed skins', () => {
  const skin = (over: Partial<InstalledSkin>): InstalledSkin => ({
    id: 'neon-pack',
    name: 'Neon',
    version: '2.1.0',
    tokens: { 'color.accent': '#12ab34' },
    ...over,
  });

  it.each([
    { name: 'a capital in the id', s: skin({ id: 'Neon' }), css: '' },
    { name: 'a space in the id', s: skin({ id: 'neon pack' }), css: '' },
    { name: 'an id starting with a dot', s: skin({ id: '.neon' }), css: '' },
    { name: 'no usable token', s: skin({ tokens: { 'color.accent': 'red;' } }), css: '' },
    {
      name: 'theme and extra rules',
      s: skin({ theme: 'light', css: '  .x { color: red; }  ' }),
      css: ':root[data-skin="neon-pack"] {\n  --color-accent: #12ab34;\n  color-scheme: light;\n}\n.x { color: red; }',
    },
    {
      name: 'unsafe values dropped one by one, unknown tokens ignored',
      s: skin({
        tokens: {
          'radius.md': '4px',
          'color.accent': 'red}',
          'color.bg.base': '<b>',
          'color.bg.subtle': 'a@b',
          'color.bg.inset': 'a\\b',
          'color.text.muted': '{x',
          'made.up': '1px',
        },
      }),
      css: ':root[data-skin="neon-pack"] {\n  --radius-md: 4px;\n}',
    },
  ])('$name', ({ s, css }) => {
    expect(installedSkinCss(s)).toBe(css);
  });

  it('joins skins with a blank line, in one style element whose text is replaced on every call', () => {
    const css = allInstalledSkinsCss([skin({}), skin({ id: 'Bad' }), skin({ id: 'two', tokens: { 'radius.sm': '1px' } })]);
    expect(css.split('\n\n')).toHaveLength(2);
    injectInstalledSkinsCss('a { color: red }</style><script>alert(1)</script>');
    injectInstalledSkinsCss(css);
    const els = document.querySelectorAll('#quarn-installed-skins');
    expect(els).toHaveLength(1);
    expect(els[0].textContent).toBe(css);
    expect(els[0].children).toHaveLength(0);
  });

  it('sync caches an ok list and falls back to the cache on failure', async () => {
    const list = [
      skin({}),
      { id: 'x' },
      { id: 'y', name: 'Y', version: '1', tokens: { a: 1, 'radius.sm': '2px' }, theme: 'sepia' },
    ];
    const ok = vi.fn(async () => ({ ok: true, data: list }));
    const skins = await syncInstalledSkins(ok as never);
    expect(skins.map((s) => s.id)).toEqual(['neon-pack', 'y']);
    expect(skins[1]).toEqual({ id: 'y', name: 'Y', version: '1', tokens: { 'radius.sm': '2px' } });
    expect(readCachedInstalledSkins().map((s) => s.id)).toEqual(['neon-pack', 'y']);
    const failing = vi.fn(async () => ({ ok: false, error: 'down' }));
    await expect(syncInstalledSkins(failing as never)).resolves.toHaveLength(2);
    const throwing = vi.fn(async () => {
      throw new Error('x');
    });
    await expect(syncInstalledSkins(throwing as never)).resolves.toHaveLength(2);
    expect(document.getElementById('quarn-installed-skins')!.textContent).toContain('neon-pack');
  });

  it('a picker entry takes hexadecimal swatches or the fallbacks, and is dark without a theme', () => {
    const entry = installedSkinEntry(
      skin({ tokens: { 'color.bg.base': '#000', 'color.accent': 'tomato', 'color.text.primary': '#ffffffff' } }),
    );
    expect(entry).toEqual({
      id: 'neon-pack',
      name: 'Neon',
      theme: 'dark',
      vibe: 'Installed skin · v2.1.0',
      installed: true,
      swatches: ['#000', '#1a1a22', '#888', '#888', '#ffffffff'],
    });
  });
});

describe('skin files', () => {
  it.each([
    { input: 'Quarn Skin: Night *Owl*', name: 'quarn-skin-night-owl.quarn-skin' },
    { input: '---', name: 'skin.quarn-skin' },
    { input: 'quarn.skin.dark-3d.custom', name: 'quarn-skin-dark-3d-custom.quarn-skin' },
  ])('file name of $input', ({ input, name }) => {
    expect(skinFileName(input)).toBe(name);
  });

  it('builds and writes a descriptor in file order with two-space indentation and a final newline', () => {
    const d = buildDescriptor('light-paper', { 'color.accent': '#111', nope: 'x' });
    expect(serializeSkin(d)).toBe(
      '{\n  "id": "quarn.skin.light-paper.custom",\n  "name": "Light Paper (custom)",\n  "version": "1.0.0",\n  "extends": "light-paper",\n  "tokens": {\n    "color.accent": "#111"\n  },\n  "theme": "light"\n}\n',
    );
    const pack = buildDescriptor('neon-pack', {}, { name: 'Mine', version: '3.0.0' });
    expect(pack).toEqual({ id: 'quarn.skin.neon-pack.custom', name: 'Mine', version: '3.0.0', extends: 'neon-pack', tokens: {} });
  });

  it.each([
    { text: 'nope', error: 'Not a valid .quarn-skin file (could not parse JSON).' },
    { text: '[1]', error: 'Not a valid skin descriptor.' },
    { text: 'null', error: 'Not a valid skin descriptor.' },
    { text: '{"tokens":{"made.up":"1"}}', error: 'No recognised skin tokens in this file.' },
    { text: '{"tokens":[1]}', error: 'No recognised skin tokens in this file.' },
  ])('refuses $text', ({ text, error }) => {
    expect(parseSkinFile(text)).toEqual({ ok: false, error });
  });

  it('imports a skin that extends an installed pack with the default base and says so', () => {
    const r = parseSkinFile(JSON.stringify({ extends: 'neon-pack', tokens: { 'color.accent': '#123456', 'x.y': '1' } }));
    expect(r).toEqual({
      ok: true,
      descriptor: {
        id: 'dark-3d.imported',
        name: 'Imported skin',
        version: '1.0.0',
        extends: 'dark-3d',
        tokens: { 'color.accent': '#123456' },
        theme: 'dark',
      },
      baseId: 'dark-3d',
      overrides: { 'color.accent': '#123456' },
      droppedTokens: ['x.y'],
      baseFellBack: true,
    });
    const plain = parseSkinFile('{"id":"mine","extends":"cathedral","tokens":{"radius.sm":"0"}}');
    expect(plain.ok && [plain.baseId, plain.baseFellBack, plain.descriptor.theme, plain.descriptor.id]).toEqual([
      'cathedral',
      false,
      'dark',
      'mine',
    ]);
  });
});

describe('choosing a skin as the user', () => {
  it('stores, applies and swaps the overrides in one step', async () => {
    const { chooseSkin } = await import('./index');
    setOverride('cathedral', 'radius.md', '1px');
    setOverride('infernal', 'color.accent', '#abcdef');
    chooseSkin('infernal', root());
    expect([localStorage.getItem('quarn.skin'), root().dataset.skin, root().style.getPropertyValue('--color-accent')]).toEqual([
      'infernal',
      'infernal',
      '#abcdef',
    ]);
    chooseSkin('cathedral', root());
    expect([root().style.getPropertyValue('--color-accent'), root().style.getPropertyValue('--radius-md')]).toEqual(['', '1px']);
    chooseSkin('dark-3d', root());
  });
});
