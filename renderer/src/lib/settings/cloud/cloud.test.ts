import { fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../../test/fakes';
import CloudProvidersPanel from './CloudProvidersPanel.svelte';
import {
  LOADING,
  NO_FILTERS,
  NO_MATCH,
  NO_SECURE_STORAGE,
  contextText,
  defaultOptions,
  matches,
  priceText,
  type CloudModel,
  type MarkedProviderView,
  type CloudSnapshot,
  type ModelFilters,
} from './cloud_providers';

const provider = (id: 'openrouter' | 'imagerouter', extra: Partial<MarkedProviderView> = {}): MarkedProviderView => ({
  id,
  name: id === 'openrouter' ? 'OpenRouter' : 'ImageRouter',
  status: 'needs-key',
  enabled: false,
  hasKey: false,
  tasks: id === 'openrouter' ? { 'song-ideas': false, 'lyrics-assistance': false } : { 'cover-generation': false },
  consented: false,
  cacheState: 'empty',
  keyNeedsReentry: false,
  ...extra,
});

const model = (id: string, extra: Partial<CloudModel> = {}): CloudModel => ({
  provider: 'openrouter',
  id,
  name: id.toUpperCase(),
  inputModalities: ['text'],
  outputModalities: ['text'],
  supportedParameters: [],
  free: false,
  privacyLabel: 'Provider policy',
  ...extra,
});

const TEXT_FREE = model('or/free', { free: true, contextWindow: 8000, price: { inputPerMillion: 0, outputPerMillion: 0 } });
const TEXT_PAID = model('or/paid', {
  contextWindow: 128000,
  maxOutput: 4096,
  price: { inputPerMillion: 3, outputPerMillion: 15 },
});
const IMAGE_CHEAP = model('ir/cheap', { provider: 'imagerouter', outputModalities: ['image'], price: { min: 0.01, max: 0.02 } });
const IMAGE_DEAR = model('ir/dear', { provider: 'imagerouter', outputModalities: ['image'], price: { min: 0.01, max: 0.2 } });
const MODELS = [TEXT_FREE, TEXT_PAID, IMAGE_CHEAP, IMAGE_DEAR];

const snapshot = (extra: Partial<CloudSnapshot> = {}): CloudSnapshot => ({
  secureStorageAvailable: true,
  providers: [provider('openrouter'), provider('imagerouter')],
  models: [],
  defaults: {},
  ...extra,
});
const answer = (s: CloudSnapshot) => ({ ok: true, data: s });
const card = (name: string) => within(screen.getByRole('article', { name }));
const button = (scope: ReturnType<typeof card>, name: string) => scope.getByRole('button', { name }) as HTMLButtonElement;
const toggle = (scope: ReturnType<typeof card>, name: string) => scope.getByRole('switch', { name }) as HTMLButtonElement;

describe('the cloud providers texts', () => {
  it('writes prices, context and default choices as the card shows them', () => {
    const prices: [CloudModel['price'], string][] = [
      [undefined, 'Price not reported'],
      [{ min: 0.01 }, 'min $0.010; typical $0.010; max $0.010 per image'],
      [{ min: 0.01, typical: 0.04 }, 'min $0.010; typical $0.040; max $0.040 per image'],
      [{ min: 0.01, typical: 0.04, max: 0.1 }, 'min $0.010; typical $0.040; max $0.100 per image'],
      [{ inputPerMillion: 3 }, '$3.00 input / $0.00 output per M tokens'],
      [{ inputPerMillion: 0.15, outputPerMillion: 0.6 }, '$0.15 input / $0.60 output per M tokens'],
    ];
    for (const [price, text] of prices) expect(priceText(price), JSON.stringify(price)).toBe(text);
    expect(contextText(TEXT_PAID)).toBe(`${(128000).toLocaleString()} context; ${(4096).toLocaleString()} max output`);
    expect(contextText(IMAGE_CHEAP)).toBe('No context reported');

    const s = snapshot({ models: MODELS, defaults: { 'song-ideas': 'or/gone', 'cover-generation': 'ir/cheap' } });
    expect(defaultOptions(s, 'song-ideas', 'openrouter').map((o) => o.label)).toEqual([
      'No default selected',
      'or/gone (unavailable)',
      'OR/FREE — or/free',
      'OR/PAID — or/paid',
    ]);
    expect(defaultOptions(s, 'cover-generation', 'imagerouter').map((o) => o.value)).toEqual(['', 'ir/cheap', 'ir/dear']);
  });

  it('lists a model only when every filter holds', () => {
    const cases: [Partial<ModelFilters>, string[]][] = [
      [{}, ['or/free', 'or/paid', 'ir/cheap', 'ir/dear']],
      [{ price: 'free' }, ['or/free']],
      [{ price: 'paid' }, ['or/paid', 'ir/cheap', 'ir/dear']],
      [{ provider: 'imagerouter' }, ['ir/cheap', 'ir/dear']],
      [{ capability: 'cover-generation' }, ['ir/cheap', 'ir/dear']],
      [{ capability: 'lyrics-assistance' }, ['or/free', 'or/paid']],
      [{ modality: 'image' }, ['ir/cheap', 'ir/dear']],
      // Image models are compared by their highest price; text models by their input price.
      [{ maxPrice: 0.05 }, ['or/free', 'ir/cheap']],
      [{ minContext: 10000 }, ['or/paid']],
      [{ search: '  PAID ' }, ['or/paid']],
      [{ search: 'ir/' }, ['ir/cheap', 'ir/dear']],
    ];
    for (const [f, ids] of cases)
      expect(
        MODELS.filter((m) => matches(m, { ...NO_FILTERS, ...f })).map((m) => m.id),
        JSON.stringify(f),
      ).toEqual(ids);
  });
});

describe('the Cloud providers card', () => {
  it('saves a typed key, empties the field, and keeps the old snapshot with the Core’s refusal', async () => {
    const core = installFakeCore({
      'cloud-providers:snapshot': answer(snapshot()),
      'cloud-providers:save-key': answer(
        snapshot({ providers: [provider('openrouter', { hasKey: true }), provider('imagerouter')] }),
      ),
      'cloud-providers:set-task': {
        ok: false,
        error: 'read and acknowledge the cloud privacy disclosure before enabling a capability',
      },
    });
    render(CloudProvidersPanel);
    expect(screen.getByRole('status').textContent).toBe(LOADING);
    await screen.findByRole('article', { name: 'OpenRouter' });
    const or = card('OpenRouter');
    expect(or.getByText('needs key')).toBeTruthy();
    expect([button(or, 'Save key').disabled, button(or, 'Test connection').disabled, button(or, 'Remove key').disabled]).toEqual([
      true,
      true,
      true,
    ]);
    const field = or.getByLabelText('Add or replace key') as HTMLInputElement;
    expect([field.type, field.getAttribute('autocomplete'), field.getAttribute('spellcheck')]).toEqual([
      'password',
      'off',
      'false',
    ]);
    await fireEvent.input(field, { target: { value: 'sk-or-secret' } });
    await fireEvent.click(button(or, 'Save key'));
    await waitFor(() => expect(button(card('OpenRouter'), 'Test connection').disabled).toBe(false));
    expect(core.callsOf('cloud-providers:save-key').map((c) => c.args)).toEqual([['openrouter', 'sk-or-secret']]);
    expect(field.value).toBe('');
    // The key never reaches any other channel.
    expect(core.calls.filter((c) => JSON.stringify(c.args).includes('sk-or-secret'))).toHaveLength(1);

    // A capability switch of a provider that is off is disabled; once on, a refusal shows as said.
    expect(toggle(card('OpenRouter'), 'song ideas').disabled).toBe(true);
    core.answers['cloud-providers:set-enabled'] = answer(
      snapshot({ providers: [provider('openrouter', { hasKey: true, enabled: true }), provider('imagerouter')] }),
    );
    await fireEvent.click(toggle(card('OpenRouter'), 'Enable provider'));
    await waitFor(() => expect(toggle(card('OpenRouter'), 'song ideas').disabled).toBe(false));
    await fireEvent.click(toggle(card('OpenRouter'), 'song ideas'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toMatch(/acknowledge the cloud privacy disclosure/));
    expect(core.callsOf('cloud-providers:set-task').map((c) => c.args)).toEqual([['openrouter', 'song-ideas', true]]);
    expect(toggle(card('OpenRouter'), 'song ideas').getAttribute('aria-checked')).toBe('false');
    expect(toggle(card('OpenRouter'), 'Enable provider').getAttribute('aria-checked')).toBe('true');
  });

  it('without secure key storage disables saving and enabling, while test and remove follow the key', async () => {
    installFakeCore({
      'cloud-providers:snapshot': answer(
        snapshot({
          secureStorageAvailable: false,
          providers: [provider('openrouter', { hasKey: true }), provider('imagerouter')],
        }),
      ),
    });
    render(CloudProvidersPanel);
    await screen.findByRole('article', { name: 'OpenRouter' });
    expect(screen.getByRole('alert').textContent).toBe(NO_SECURE_STORAGE);
    for (const name of ['OpenRouter', 'ImageRouter']) {
      const c = card(name);
      await fireEvent.input(c.getByLabelText('Add or replace key'), { target: { value: 'k' } });
      expect(button(c, 'Save key').disabled, name).toBe(true);
      expect(toggle(c, 'Enable provider').disabled, name).toBe(true);
      expect(button(c, 'Test connection').disabled, name).toBe(name !== 'OpenRouter');
      expect(button(c, 'Remove key').disabled, name).toBe(name !== 'OpenRouter');
    }
  });

  it('asks for keys to be typed again and focuses only the first such field', async () => {
    installFakeCore({
      'cloud-providers:snapshot': answer(
        snapshot({
          providers: [provider('openrouter', { keyNeedsReentry: true }), provider('imagerouter', { keyNeedsReentry: true })],
        }),
      ),
    });
    render(CloudProvidersPanel);
    await screen.findByRole('article', { name: 'OpenRouter' });
    const prompts = screen.getAllByRole('alert').map((a) => a.textContent);
    expect(prompts).toEqual([
      'Enter your OpenRouter API key again. It was saved by an older version of Quarn and cannot be carried over.',
      'Enter your ImageRouter API key again. It was saved by an older version of Quarn and cannot be carried over.',
    ]);
    await waitFor(() => expect(document.activeElement).toBe(card('OpenRouter').getByLabelText('Enter key again')));
  });

  it('sets and clears a task default, keeping an unavailable default selectable, and lists what the filters keep', async () => {
    const core = installFakeCore({
      'cloud-providers:snapshot': answer(snapshot({ models: MODELS, defaults: { 'lyrics-assistance': 'or/gone' } })),
      'cloud-providers:set-default': (task: string, id?: string) =>
        answer(snapshot({ models: MODELS, defaults: id ? { [task]: id } : {} })),
    });
    render(CloudProvidersPanel);
    const lyrics = (await screen.findByLabelText('Lyrics model')) as HTMLSelectElement;
    expect(lyrics.options[lyrics.selectedIndex].textContent).toBe('or/gone (unavailable)');
    const idea = screen.getByLabelText('Idea model') as HTMLSelectElement;
    await fireEvent.change(idea, { target: { selectedIndex: 2 } });
    await waitFor(() => expect(idea.options[idea.selectedIndex].textContent).toBe('OR/PAID — or/paid'));
    await fireEvent.change(lyrics, { target: { selectedIndex: 0 } });
    await waitFor(() => expect((screen.getByLabelText('Lyrics model') as HTMLSelectElement).options).toHaveLength(3));
    expect(core.callsOf('cloud-providers:set-default').map((c) => c.args)).toEqual([
      ['song-ideas', 'or/paid'],
      ['lyrics-assistance'],
    ]);

    const listed = () => [...document.querySelectorAll('.model')].map((m) => m.getAttribute('data-model'));
    expect(listed()).toEqual(['or/free', 'or/paid', 'ir/cheap', 'ir/dear']);
    await fireEvent.change(screen.getByLabelText('Price'), { target: { selectedIndex: 1 } });
    expect(listed()).toEqual(['or/free']);
    await fireEvent.input(screen.getByLabelText('Search models'), { target: { value: 'nothing like it' } });
    expect(screen.getByText(NO_MATCH)).toBeTruthy();
  });

  it('keeps the loading line with the error under it when the first load fails', async () => {
    installFakeCore({ 'cloud-providers:snapshot': { ok: false, error: 'cloud settings could not be read' } });
    render(CloudProvidersPanel);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('cloud settings could not be read'));
    expect(screen.getByRole('status').textContent).toBe(LOADING);
  });
});
