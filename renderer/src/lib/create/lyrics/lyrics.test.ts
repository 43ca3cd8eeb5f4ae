import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { HISTORY_LIMIT, LyricsHistory } from './history.svelte';
import LyricsEditor from './LyricsEditor.svelte';
import { editorKeyAction, insertTag, parseOutline } from './outline';
import { lineSyllables, syllableColumn, wordSyllables } from './syllables';

describe('syllables', () => {
  it.each([
    ['fire', 2],
    ['everybody', 5],
    ['table', 2],
    ['jumped', 1],
    ['wanted', 2],
    ['boxes', 2],
    ['lonely', 2],
    ["don't", 1],
    ["couldn't", 2],
    ["can't", 1],
    ["doesn't", 2],
    ["should've", 2],
    ['should\u2019ve', 2],
    ['2024', 5],
    ['I', 1],
    ['piano', 3],
    ['lovely', 2],
    ['played', 1],
    ["'", 0],
  ])('%s has %d', (word, n) => {
    expect(wordSyllables(word)).toBe(n);
  });

  it('a tag-only line has no count; a tag before words counts only the words', () => {
    expect(lineSyllables('  [Chorus]  ')).toBeNull();
    expect(lineSyllables('[Verse] table fire')).toBe(4);
    expect(lineSyllables('   ')).toBeNull();
    expect(syllableColumn('[Intro]\nI jumped\n\nboxes')).toEqual([null, 2, null, 2]);
  });
});

describe('outline', () => {
  it('numbers repeated labels, never one ending in a digit, and counts non-blank lines', () => {
    const text = '[Chorus]\nla la\n\nla\n[Verse 2]\nx\n[Chorus]\ny';
    expect(parseOutline(text).map((s) => [s.label, s.lines])).toEqual([
      ['Chorus 1', 2],
      ['Verse 2', 1],
      ['Chorus 2', 1],
    ]);
  });

  it('lines before the first tag form the Untagged section at offset 0; body is after the tag line', () => {
    const text = 'hello\n[Verse]';
    expect(parseOutline(text)).toEqual([
      { label: 'Untagged', start: 0, body: 0, lines: 1, prelude: true },
      { label: 'Verse', start: 6, body: 13, lines: 0, prelude: false },
    ]);
    expect(parseOutline('')).toEqual([]);
  });

  it('the Untagged section jumps to its first non-blank line', () => {
    expect(parseOutline('\n  \nhello\n[Verse]')[0]).toEqual({ label: 'Untagged', start: 0, body: 4, lines: 1, prelude: true });
  });
});

describe('insertTag', () => {
  it.each([
    ['', 0, 0, { text: '[Verse]\n', cursor: 8 }],
    ['hello world', 5, 5, { text: 'hello\n[Chorus]\n world', cursor: 15 }],
    ['ab\ncd', 3, 3, { text: 'ab\n[Chorus]\ncd', cursor: 12 }],
    ['ab\n', 2, 2, { text: 'ab\n[Chorus]\n', cursor: 11 }],
    ['abcdef', 4, 2, { text: 'ab\n[Chorus]\nef', cursor: 12 }],
    ['abc', Number.NaN, 99, { text: 'abc\n[Chorus]\n', cursor: 13 }],
    ['abc', 1.7, 1.2, { text: 'a\n[Chorus]\nbc', cursor: 11 }],
  ])('%j from %s to %s', (text, start, end, want) => {
    const tag = want.text.includes('Verse') ? 'Verse' : 'Chorus';
    expect(insertTag(text, start, end, tag)).toEqual(want);
  });
});

describe('editor keys', () => {
  const key = (k: Partial<Parameters<typeof editorKeyAction>[0]>) =>
    editorKeyAction({ key: '', altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...k });
  it.each([
    [
      { altKey: true, code: 'Digit1', key: '¡' },
      { kind: 'tag', tag: 'Intro' },
    ],
    [
      { altKey: true, key: '9' },
      { kind: 'tag', tag: 'Instrumental' },
    ],
    [{ altKey: true, shiftKey: true, code: 'Digit1' }, null],
    [{ altKey: true, code: 'Digit0', key: '0' }, null],
    [{ ctrlKey: true, key: 'z' }, { kind: 'undo' }],
    [{ metaKey: true, key: 'Z', shiftKey: true }, { kind: 'redo' }],
    [{ ctrlKey: true, key: 'y' }, { kind: 'redo' }],
    [{ ctrlKey: true, key: 'y', shiftKey: true }, null],
    [{ ctrlKey: true, altKey: true, key: 'z' }, null],
    [{ key: 'z' }, null],
  ])('%j', (k, want) => {
    expect(key(k)).toEqual(want);
  });
});

describe('history', () => {
  it('a burst of typing is one step; sealing starts a new one; a caret move only replaces', () => {
    const h = new LyricsHistory({ text: '', cursor: 0 });
    for (const t of ['h', 'he', 'hey']) h.record({ text: t, cursor: t.length }, 'type');
    h.record({ text: 'hey', cursor: 1 }, 'type');
    h.seal();
    h.record({ text: 'hey!', cursor: 4 }, 'type');
    expect(h.undo()).toEqual({ text: 'hey', cursor: 1 });
    expect(h.undo()).toEqual({ text: '', cursor: 0 });
    expect(h.undo()).toBeNull();
    expect(h.redo()).toEqual({ text: 'hey', cursor: 1 });
    h.record({ text: 'new', cursor: 3 });
    expect(h.redo()).toBeNull();
  });

  it('keeps at most 200 steps: a 201st drops the oldest and undo stops after 200', () => {
    const h = new LyricsHistory({ text: 's0', cursor: 0 });
    for (let i = 1; i <= HISTORY_LIMIT + 1; i++) h.record({ text: `s${i}`, cursor: 0 });
    let undone = 0;
    let last = null;
    for (let s = h.undo(); s; s = h.undo()) {
      undone++;
      last = s;
    }
    expect(undone).toBe(200);
    expect(last?.text).toBe('s1');
  });

  it('sync records an outside change as its own step with the caret at the end', () => {
    const h = new LyricsHistory({ text: 'a', cursor: 1 });
    h.record({ text: 'ab', cursor: 2 }, 'type');
    h.sync('from a take');
    h.record({ text: 'from a take!', cursor: 12 }, 'type');
    expect(h.undo()?.text).toBe('from a take');
    expect(h.undo()?.text).toBe('ab');
  });
});

describe('LyricsEditor', () => {
  function text(): HTMLTextAreaElement {
    return screen.getByRole('textbox', { name: 'Lyrics' }) as HTMLTextAreaElement;
  }
  async function type(el: HTMLTextAreaElement, value: string) {
    el.value = value;
    el.setSelectionRange(value.length, value.length);
    await fireEvent.input(el);
  }

  it('Ctrl+Z removes a whole typed word; after leaving the field only the second burst goes', async () => {
    render(LyricsEditor, { value: 'la' });
    const el = text();
    for (const v of ['la ', 'la n', 'la ne', 'la neo', 'la neon']) await type(el, v);
    await fireEvent.keyDown(el, { key: 'z', ctrlKey: true });
    await waitFor(() => expect(text().value).toBe('la'));
    await type(el, 'la one');
    await fireEvent.blur(el);
    await type(el, 'la one two');
    await fireEvent.keyDown(el, { key: 'z', ctrlKey: true });
    await waitFor(() => expect(text().value).toBe('la one'));
    expect((screen.getByRole('button', { name: 'Redo' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('Alt+2 and the palette insert tags; the outline and syllable column follow', async () => {
    render(LyricsEditor, { value: 'neon rain' });
    const el = text();
    el.setSelectionRange(0, 0);
    await fireEvent.keyDown(el, { key: '2', code: 'Digit2', altKey: true });
    await waitFor(() => expect(text().value).toBe('[Verse]\nneon rain'));
    expect(el.selectionStart).toBe(8);
    await fireEvent.click(screen.getByRole('button', { name: '[Chorus]' }));
    expect(screen.getByRole('button', { name: '[Chorus]' }).getAttribute('title')).toBe('Insert [Chorus] at cursor (Alt+4)');
    await waitFor(() => expect(text().value).toBe('[Verse]\n[Chorus]\nneon rain'));
    const nav = screen.getByRole('navigation', { name: 'Song sections' });
    const jumps = nav.querySelectorAll('button');
    expect([...jumps].map((b) => b.getAttribute('title'))).toEqual(['Jump to Verse, 0 lines', 'Jump to Chorus, 1 line']);
    expect(screen.getByTitle('3 syllables').textContent).toBe('3');
    await fireEvent.click(jumps[1]);
    expect(el.selectionStart).toBe(17);
  });

  it('the outline names each section with its line count; the help text breaks before "column"', async () => {
    render(LyricsEditor, { value: '\nfirst words\n[Chorus]\nla\nla\n[Chorus]\nla\n[Verse 2]\n' });
    const nav = screen.getByRole('navigation', { name: 'Song sections' });
    const jumps = [...nav.querySelectorAll('button')];
    expect(jumps.map((b) => b.textContent?.trim())).toEqual([
      'Untagged, 1 line',
      'Chorus 1, 2 lines',
      'Chorus 2, 1 line',
      'Verse 2, 0 lines',
    ]);
    await fireEvent.click(jumps[0]);
    expect(text().selectionStart).toBe(1);
    const help = screen.getByText(/Alt\+1 to Alt\+9 insert a section tag/);
    const lines = help.innerHTML.split(/<br\s*\/?>/).map((l) => l.replace(/\s+/g, ' ').trim());
    expect(lines).toEqual([
      'Alt+1 to Alt+9 insert a section tag at the cursor. Ctrl+Z undoes, Ctrl+Shift+Z redoes. The left',
      'column counts syllables per line; the outline jumps to a section.',
    ]);
  });

  it('an empty editor invites a tag and has nothing to undo', () => {
    render(LyricsEditor, { value: '' });
    expect(screen.getByText('Add a section tag to outline the song.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Undo' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('the lyrics gate', () => {
  it('the steering controls show the editor only while "quarn.gate.lyricsEditor" holds "1"', async () => {
    const { default: SteeringControls } = await import('../SteeringControls.svelte');
    const { Steering } = await import('../draft.svelte');
    const steering = new Steering();
    steering.vocals = 'lyrics';
    localStorage.setItem('quarn.gate.lyricsEditor', 'yes');
    const plain = render(SteeringControls, { steering, profile: null, runtime: null, capabilities: null });
    expect(screen.queryByRole('toolbar', { name: 'Insert section tag at cursor' })).toBeNull();
    expect(screen.getByRole('textbox', { name: 'Lyrics' }).getAttribute('rows')).toBe('5');
    plain.unmount();
    localStorage.setItem('quarn.gate.lyricsEditor', '1');
    render(SteeringControls, { steering, profile: null, runtime: null, capabilities: null });
    expect(screen.getByRole('toolbar', { name: 'Insert section tag at cursor' })).toBeTruthy();
    await type(screen.getByRole('textbox', { name: 'Lyrics' }) as HTMLTextAreaElement, '[Verse]\nhi');
    expect(steering.lyricsText).toBe('[Verse]\nhi');
  });
});

async function type(el: HTMLTextAreaElement, value: string) {
  el.value = value;
  await fireEvent.input(el);
}
