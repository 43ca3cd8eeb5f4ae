import { afterEach, describe, expect, it } from 'vitest';
import { mediaUrl, mediaUrlFormFrom, setMediaUrlForm } from './media';
import { userMessage } from './user_message';
import { CORE_FAILURE_COPY } from './reply';

describe('media URL form', () => {
  afterEach(() => setMediaUrlForm({ kind: 'scheme' }));

  it.each([
    { name: 'no converter', convert: undefined, form: { kind: 'scheme' } },
    {
      name: 'loopback host form',
      convert: () => 'http://quarn-track.localhost/probe',
      form: { kind: 'localhost', protocol: 'http' },
    },
    { name: 'capitals', convert: () => 'HTTPS://QUARN-TRACK.LOCALHOST/probe', form: { kind: 'localhost', protocol: 'https' } },
    { name: 'scheme form', convert: () => 'quarn-track://probe', form: { kind: 'scheme' } },
    { name: 'other host', convert: () => 'http://localhost/quarn-track/probe', form: { kind: 'scheme' } },
    { name: 'no slash after host', convert: () => 'http://quarn-track.localhost', form: { kind: 'scheme' } },
    {
      name: 'throws',
      convert: () => {
        throw new Error('x');
      },
      form: { kind: 'scheme' },
    },
  ])('$name', ({ convert, form }) => {
    expect(mediaUrlFormFrom(convert as never)).toEqual(form);
  });

  it('asks the converter for the probe path of the track scheme', () => {
    const asked: string[][] = [];
    mediaUrlFormFrom((p, s) => {
      asked.push([p, s]);
      return '';
    });
    expect(asked).toEqual([['probe', 'quarn-track']]);
  });

  it('writes URLs in the chosen form', () => {
    expect(mediaUrl('quarn-stem', 't/s/vocals')).toBe('quarn-stem://t/s/vocals');
    setMediaUrlForm({ kind: 'localhost', protocol: 'http' });
    expect(mediaUrl('quarn-track', 'abc?load=2')).toBe('http://quarn-track.localhost/abc?load=2');
  });
});

describe('userMessage', () => {
  const FALLBACK = 'Could not save.';
  it.each([
    { cause: CORE_FAILURE_COPY.unauthorized, shown: CORE_FAILURE_COPY.unauthorized },
    { cause: { ok: false, error: CORE_FAILURE_COPY['bad-args'] }, shown: CORE_FAILURE_COPY['bad-args'] },
    { cause: new TypeError('Failed to fetch'), shown: CORE_FAILURE_COPY.unreachable },
    { cause: 'Core unreachable: refused', shown: CORE_FAILURE_COPY.unreachable },
    { cause: 'The Core unreachable', shown: FALLBACK },
    { cause: 'connect ECONNREFUSED 127.0.0.1:3000', shown: CORE_FAILURE_COPY.unreachable },
    { cause: { message: 'NetworkError when attempting to fetch resource.' }, shown: CORE_FAILURE_COPY.unreachable },
    { cause: 'read ECONNRESET', shown: CORE_FAILURE_COPY.unreachable },
    { cause: 'TypeError: fetch failed', shown: CORE_FAILURE_COPY.unreachable },
    { cause: 'not_found: track 01hx is gone', shown: FALLBACK },
    { cause: { error: 5, message: 'write_failed: disk' }, shown: FALLBACK },
    { cause: null, shown: FALLBACK },
    { cause: 42, shown: FALLBACK },
    { cause: '', shown: FALLBACK },
  ])('$cause → $shown', ({ cause, shown }) => {
    expect(userMessage(cause, FALLBACK)).toBe(shown);
  });
});
