import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { flush, installFakeCore } from '../../../test/fakes';
import LyricsEditor from '../lyrics/LyricsEditor.svelte';
import {
  acceptSuggestion,
  estimateUsd,
  lineAt,
  lineRequest,
  merged,
  NO_HELPER,
  parseSuggestions,
  pickProvider,
  priceLabel,
  requestMessages,
  type AssistOptions,
} from './assist_logic';
import AssistButton from './AssistButton.svelte';
import { AssistFlow, disclosed, elapsedLabel, LineAssistFlow } from './flows.svelte';

const OPTIONS: AssistOptions = {
  providers: [
    { id: 'openrouter', name: 'OpenRouter', available: false, reason: 'No API key saved.', models: [] },
    {
      id: 'local',
      name: 'Local model',
      available: true,
      defaultModel: 'qwen',
      models: [
        { id: 'llama', name: 'Llama' },
        { id: 'qwen', name: 'Qwen' },
      ],
    },
  ],
};

describe('assist rules', () => {
  it('merges ideas with ", " and lyrics with an empty line; replace or a blank current takes the preview', () => {
    expect(merged('song-ideas', 'append', '  dark dnb ', ' rolling bass \n')).toBe('dark dnb, rolling bass');
    expect(merged('lyrics-assistance', 'append', '[Verse]\nla ', '\n[Chorus]\nhey')).toBe('[Verse]\nla\n\n[Chorus]\nhey');
    expect(merged('song-ideas', 'replace', 'old', ' new ')).toBe('new');
    expect(merged('lyrics-assistance', 'append', '   ', ' new ')).toBe('new');
  });

  it('the estimate counts the service texts; tiny amounts read "under $0.0001"', () => {
    const brief = { seed: '' };
    const [system, user] = requestMessages('song-ideas', brief);
    expect(user).toBe('Suggest something fresh and specific.');
    const input = Math.ceil((system.length + user.length) / 4) + 16;
    expect(estimateUsd('song-ideas', brief, { id: 'm', name: 'M', inputPerMillion: 2, outputPerMillion: 10 })).toBeCloseTo(
      (input * 2 + 200 * 10) / 1e6,
      12,
    );
    expect(estimateUsd('song-ideas', brief, { id: 'm', name: 'M' })).toBeNull();
    expect(priceLabel('openrouter', { id: 'm', name: 'M' }, 0.00004)).toBe(
      'Estimated under $0.0001 for this request (OpenRouter-reported prices)',
    );
    expect(priceLabel('openrouter', { id: 'm', name: 'M' }, 0.01234)).toBe(
      'Estimated up to $0.0123 for this request (OpenRouter-reported prices)',
    );
    expect(priceLabel('openrouter', { id: 'm', name: 'M' }, null)).toBe('Price not reported by OpenRouter');
    expect(priceLabel('openrouter', { id: 'm', name: 'M', free: true }, 0)).toBe('Free model (as reported by OpenRouter)');
    expect(priceLabel('openrouter', null, null)).toBeNull();
    expect(priceLabel('local', null, null)).toBe('None; runs on this computer');
  });

  it('lyrics messages carry the language, the mood only when given, and the structure tags', () => {
    const [system, user] = requestMessages('lyrics-assistance', { topic: 'rain', mood: '', language: '', structure: 'short' });
    expect(system.endsWith('Write the lyrics in English.')).toBe(true);
    expect(user).toBe('Topic: rain\nSections, in order: [verse], [chorus], [verse], [chorus]');
    const [, moody] = requestMessages('lyrics-assistance', { topic: 'rain', mood: 'sad', language: 'French', structure: 'x' });
    expect(moody).toBe('Topic: rain\nMood: sad\nSections, in order: [verse], [chorus], [verse], [chorus], [bridge], [chorus]');
  });

  it('picks the first available provider with a model, else explains', () => {
    const c = pickProvider(OPTIONS);
    expect('provider' in c && [c.provider.id, c.model]).toEqual(['local', 'qwen']);
    expect(pickProvider({ providers: [OPTIONS.providers[0]] })).toEqual({ reason: `${NO_HELPER} No API key saved.` });
    expect(pickProvider({ providers: [] })).toEqual({ reason: NO_HELPER });
  });

  it.each([
    ['one\ntwo\nthree', 5, { start: 4, end: 7, line: 'two' }],
    ['one\ntwo', 4, { start: 4, end: 7, line: 'two' }],
    ['one\ntwo', 3, { start: 0, end: 3, line: 'one' }],
    ['\nx', 0, { start: 0, end: 0, line: '' }],
    ['abc', 99, { start: 0, end: 3, line: 'abc' }],
    ['abc', -4, { start: 0, end: 3, line: 'abc' }],
  ])('lineAt(%j, %d)', (text, caret, want) => {
    expect(lineAt(text, caret)).toEqual(want);
  });

  it('the line request asks for three versions with the syllable count', () => {
    expect(lineRequest('local', 'qwen', '  neon rain falls  ')).toEqual({
      provider: 'local',
      model: 'qwen',
      task: 'lyrics-assistance',
      brief: {
        topic:
          'Rewrite one lyric line 3 different ways, one version per line, same meaning, about 4 syllables each: "neon rain falls"',
        mood: '',
        language: 'English',
        structure: 'short',
      },
    });
    const long = 'la '.repeat(200);
    expect((lineRequest('l', 'm', long).brief as { topic: string }).topic).toContain(`"${long.trim().slice(0, 240)}"`);
  });

  it('parses numbered, dashed and quoted lines, dropping repeats and the original', () => {
    const reply =
      '[Verse]\n1. Neon rain is falling\n- neon RAIN is falling\n"Streetlights drown in silver"\n  * neon rain falls\n\n“Fourth one”\nfifth';
    expect(parseSuggestions(reply, 'neon rain falls')).toEqual([
      'Neon rain is falling',
      'Streetlights drown in silver',
      'Fourth one',
    ]);
  });

  it('accepts a suggestion only while the line is unchanged', () => {
    const range = { start: 4, end: 7, line: 'two' };
    expect(acceptSuggestion('one\ntwo\nthree', range, 'TWO!')).toEqual({ text: 'one\nTWO!\nthree', cursor: 8 });
    expect(acceptSuggestion('one\ntwx\nthree', range, 'TWO!')).toBeNull();
  });
});

describe('dialog flow', () => {
  it('starts on the first available provider and its default model', async () => {
    installFakeCore({ 'text-assist:options': { ok: true, data: OPTIONS } });
    const flow = new AssistFlow('lyrics-assistance');
    await flow.load();
    expect([flow.providerId, flow.modelId]).toEqual(['local', 'qwen']);
    expect(flow.readyToReview).toBe(false);
    flow.topic = 'rain';
    expect(flow.readyToReview).toBe(true);
    flow.chooseProvider('openrouter');
    expect([flow.modelId, flow.readyToReview]).toEqual(['', false]);
  });

  it('a reply to a cancelled run returns to confirm and leaves the preview alone', async () => {
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({
      'text-assist:options': { ok: true, data: OPTIONS },
      'text-assist:generate': () => new Promise((r) => (release = r)),
      'text-assist:cancel': { ok: true, data: null },
    });
    const flow = new AssistFlow('song-ideas');
    await flow.load();
    flow.seed = '  night drive ';
    flow.review();
    const sent = flow.send();
    await flush();
    expect(flow.step).toBe('running');
    expect(core.callsOf('text-assist:generate')[0].args).toEqual([
      { provider: 'local', model: 'qwen', task: 'song-ideas', brief: { seed: 'night drive' } },
    ]);
    flow.cancel();
    release({ ok: true, data: { status: 'ok', text: 'late text', truncated: false } });
    await sent;
    expect([flow.step, flow.preview]).toEqual(['confirm', '']);
    expect(core.callsOf('text-assist:cancel')[0].args).toEqual(['song-ideas']);
  });

  it('follows the progress of its own task while it writes, and stops when the reply came', async () => {
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({
      'text-assist:options': { ok: true, data: OPTIONS },
      'text-assist:generate': () => new Promise((r) => (release = r)),
    });
    const flow = new AssistFlow('lyrics-assistance');
    await flow.load();
    flow.topic = 'rain';
    flow.review();
    const sent = flow.send();
    await flush();
    core.push('text-assist:progress', { task: 'lyrics-assistance', provider: 'local', state: 'writing', elapsedMs: 2500 });
    core.push('text-assist:progress', { task: 'song-ideas', provider: 'local', state: 'writing', elapsedMs: 9000 });
    expect(flow.elapsedMs).toBe(2500);
    expect(elapsedLabel(flow.elapsedMs)).toBe('2 s');
    expect(elapsedLabel(999)).toBe('');
    release({ ok: true, data: { status: 'done', text: '[Verse]\nrain', truncated: false } });
    await sent;
    core.push('text-assist:progress', { task: 'lyrics-assistance', provider: 'local', state: 'writing', elapsedMs: 7000 });
    expect([flow.step, flow.preview, flow.elapsedMs]).toEqual(['preview', '[Verse]\nrain', 2500]);
  });

  it('a failure shows the Core text as it came and returns to confirm', async () => {
    installFakeCore({
      'text-assist:options': { ok: true, data: OPTIONS },
      'text-assist:generate': { ok: false, error: 'local model server refused the connection' },
    });
    const flow = new AssistFlow('song-ideas');
    await flow.load();
    flow.review();
    await flow.send();
    expect([flow.step, flow.error]).toEqual(['confirm', 'local model server refused the connection']);
  });
});

describe('writing dialog', () => {
  it('reviews, sends to the local model and appends the idea to the prompt', async () => {
    installFakeCore({
      'text-assist:options': { ok: true, data: OPTIONS },
      'text-assist:generate': { ok: true, data: { status: 'ok', text: ' rolling sub bass, 174 bpm ', truncated: true } },
    });
    let inserted = '';
    render(AssistButton, { task: 'song-ideas', current: 'dark dnb', oninsert: (t: string) => (inserted = t) });
    await fireEvent.click(screen.getByRole('button', { name: 'Song idea' }));
    const dialog = screen.getByRole('dialog', { name: 'Song idea' });
    const review = within(dialog).getByRole('button', { name: 'Review' });
    await waitFor(() => expect((review as HTMLButtonElement).disabled).toBe(false));
    await fireEvent.click(review);
    expect(within(dialog).getByText('None; runs on this computer')).toBeTruthy();
    expect(within(dialog).queryByText('Routing')).toBeNull();
    await fireEvent.click(within(dialog).getByRole('button', { name: 'Write with local model' }));
    await screen.findByText('The reply was long and has been shortened.');
    expect(screen.getByText('From Local model, Qwen.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Append' }));
    expect(inserted).toBe('dark dnb, rolling sub bass, 174 bpm');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('an unavailable provider shows its reason; Escape closes the dialog', async () => {
    installFakeCore({ 'text-assist:options': { ok: true, data: { providers: [OPTIONS.providers[0]] } } });
    render(AssistButton, { task: 'lyrics-assistance', current: '', oninsert: () => {} });
    await fireEvent.click(screen.getByRole('button', { name: 'Write lyrics' }));
    expect(await screen.findByText('No API key saved.')).toBeTruthy();
    expect(screen.getByRole('combobox', { name: 'Provider' }).textContent?.trim()).toBe('OpenRouter (not set up)');
    await fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('line assist', () => {
  function editorCore(generate: unknown) {
    return installFakeCore({
      'text-assist:options': { ok: true, data: OPTIONS },
      'text-assist:generate': generate as object,
      'text-assist:cancel': { ok: true, data: null },
    });
  }
  const area = () => screen.getByRole('textbox', { name: 'Lyrics' }) as HTMLTextAreaElement;
  const help = () => screen.getByRole('button', { name: 'Help with this line' }) as HTMLButtonElement;

  it('a tag line or an empty line asks for a lyric line and sends nothing', async () => {
    disclosed.clear();
    const core = editorCore({ ok: true, data: { status: 'ok', text: 'x' } });
    render(LyricsEditor, { value: '[Verse]\n\nneon rain' });
    await waitFor(() => expect(help().disabled).toBe(false));
    for (const caret of [3, 8]) {
      area().setSelectionRange(caret, caret);
      await fireEvent.click(help());
      expect(screen.getByRole('alert').textContent).toBe('Put the cursor on a lyric line (not a tag or blank line) first.');
    }
    expect(core.callsOf('text-assist:generate')).toEqual([]);
  });

  it('confirms a provider once per run, then replaces the line as one undo step', async () => {
    disclosed.clear();
    const core = editorCore({ ok: true, data: { status: 'ok', text: '1. Silver rain is falling\n- neon rain' } });
    render(LyricsEditor, { value: '[Verse]\nneon rain\nend' });
    await waitFor(() => expect(help().disabled).toBe(false));
    area().setSelectionRange(10, 10);
    await fireEvent.click(help());
    const before = screen.getByRole('region', { name: 'Before sending' });
    expect(before.textContent).toContain('This line will be sent to Local model. Runs on this computer.');
    expect(before.textContent).toContain('"neon rain"');
    await fireEvent.click(within(before).getByRole('button', { name: 'Send to Local model' }));
    const offered = await screen.findByRole('region', { name: 'Suggestions for this line' });
    expect(offered.textContent).toContain('Suggestions from Local model. Nothing changes until you pick one.');
    await fireEvent.click(within(offered).getByRole('button', { name: 'Use' }));
    await waitFor(() => expect(area().value).toBe('[Verse]\nSilver rain is falling\nend'));
    expect(screen.queryByRole('region', { name: 'Suggestions for this line' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await waitFor(() => expect(area().value).toBe('[Verse]\nneon rain\nend'));
    // The second use of the provider sends at once.
    area().setSelectionRange(10, 10);
    await fireEvent.click(help());
    await screen.findByRole('region', { name: 'Suggestions for this line' });
    expect(core.callsOf('text-assist:generate')).toHaveLength(2);
  });

  it('a suggestion for a line that changed meanwhile is refused with a notice', async () => {
    disclosed.clear();
    disclosed.add('local');
    editorCore({ ok: true, data: { status: 'ok', text: 'other words' } });
    render(LyricsEditor, { value: 'neon rain' });
    await waitFor(() => expect(help().disabled).toBe(false));
    area().setSelectionRange(2, 2);
    await fireEvent.click(help());
    const offered = await screen.findByRole('region', { name: 'Suggestions for this line' });
    area().value = 'neon snow';
    await fireEvent.input(area());
    await fireEvent.click(within(offered).getByRole('button', { name: 'Use' }));
    expect(await screen.findByText('The line changed since you asked. Ask again.')).toBeTruthy();
    expect(area().value).toBe('neon snow');
  });

  it('cancelling a running request ignores its late reply', async () => {
    disclosed.add('local');
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({
      'text-assist:options': { ok: true, data: OPTIONS },
      'text-assist:generate': () => new Promise((r) => (release = r)),
      'text-assist:cancel': { ok: true, data: null },
    });
    const flow = new LineAssistFlow();
    await flow.load();
    flow.press('neon rain', 3);
    await flush();
    expect(flow.step).toBe('running');
    flow.cancel();
    release({ ok: true, data: { status: 'ok', text: 'late line' } });
    await flush();
    await flush();
    expect([flow.step, flow.suggestions]).toEqual(['idle', []]);
    expect(core.callsOf('text-assist:cancel')[0].args).toEqual(['lyrics-assistance']);
  });

  it('without a usable provider the button is disabled and says why', async () => {
    installFakeCore({ 'text-assist:options': { ok: true, data: { providers: [OPTIONS.providers[0]] } } });
    render(LyricsEditor, { value: 'x' });
    await waitFor(() => expect(help().getAttribute('title')).toBe(`${NO_HELPER} No API key saved.`));
    expect(help().disabled).toBe(true);
  });
});
