import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { socketFactory } from '../../test/fakes';
import { EventStream, type ConnectionState } from './events';

describe('EventStream', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup() {
    const { factory, sockets } = socketFactory();
    const states: ConnectionState[] = [];
    const errors: [string, unknown][] = [];
    const stream = new EventStream({
      baseUrl: 'HTTP://127.0.0.1:5000',
      token: 'tok',
      socketFactory: factory,
      onState: (s) => states.push(s),
      onListenerError: (c, e) => errors.push([c, e]),
    });
    return { stream, sockets, states, errors };
  }

  it('connects only on the first subscription, with both subprotocols', () => {
    const { stream, sockets, states } = setup();
    expect(stream.state).toBe('idle');
    expect(sockets).toHaveLength(0);
    stream.subscribe('queue:snapshot', () => {});
    stream.subscribe('resource:state', () => {});
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe('ws://127.0.0.1:5000/v1/events');
    expect(sockets[0].protocols).toEqual(['quarn.v1', 'quarn.bearer.tok']);
    sockets[0].open();
    expect(states).toEqual(['connecting', 'open']);
  });

  it('waits 250, 500, 1000, 2000, 4000 and then 5000 ms between failed attempts; an open resets it', () => {
    const { stream, sockets, states } = setup();
    stream.subscribe('x', () => {});
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      const before = sockets.length;
      sockets[sockets.length - 1].fail();
      let waited = 0;
      while (sockets.length === before) {
        vi.advanceTimersByTime(10);
        waited += 10;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000, 5000]);
    expect(states.slice(0, 2)).toEqual(['connecting', 'reconnecting']);
    sockets[sockets.length - 1].open();
    sockets[sockets.length - 1].fail();
    const before = sockets.length;
    vi.advanceTimersByTime(249);
    expect(sockets.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(sockets.length).toBe(before + 1);
  });

  it('counts only the first of error and close, keeps one timer, and ignores a stale socket', () => {
    const { stream, sockets } = setup();
    const got: unknown[] = [];
    stream.subscribe('x', (p) => got.push(p));
    const first = sockets[0];
    first.onerror?.({});
    expect(first.closed).toBe(true);
    first.onclose?.({});
    stream.subscribe('y', () => {});
    vi.advanceTimersByTime(250);
    expect(sockets).toHaveLength(2);
    first.send(JSON.stringify({ channel: 'x', payload: 1 }));
    sockets[1].send(JSON.stringify({ channel: 'x', payload: 2 }));
    expect(got).toEqual([2]);
  });

  it('a socket factory that throws schedules a reconnect', () => {
    let n = 0;
    const stream = new EventStream({
      baseUrl: 'http://h',
      token: 't',
      socketFactory: () => {
        n += 1;
        throw new Error('blocked');
      },
    });
    stream.subscribe('x', () => {});
    expect(n).toBe(1);
    expect(stream.state).toBe('reconnecting');
    vi.advanceTimersByTime(250);
    expect(n).toBe(2);
  });

  it('delivers payloads to the channel listeners and drops what cannot be read', () => {
    const { stream, sockets } = setup();
    const got: unknown[] = [];
    stream.subscribe('a', (p) => got.push(['a', p]));
    stream.subscribe('b', (p) => got.push(['b', p]));
    const s = sockets[0];
    s.open();
    for (const frame of [
      '{"channel":"a","payload":{"n":1}}',
      'not json',
      '{"channel":5,"payload":1}',
      '[1]',
      '{"channel":"zzz","payload":1}',
      new ArrayBuffer(2),
      '{"channel":"b"}',
    ]) {
      s.send(frame);
    }
    expect(got).toEqual([
      ['a', { n: 1 }],
      ['b', undefined],
    ]);
  });

  it('isolates listener exceptions and lets a listener unsubscribe another during delivery', () => {
    const { stream, sockets, errors } = setup();
    const got: string[] = [];
    const boom = new Error('boom');
    stream.subscribe('c', () => {
      got.push('first');
      unsubscribeSecond();
      throw boom;
    });
    const unsubscribeSecond = stream.subscribe('c', () => got.push('second'));
    sockets[0].send('{"channel":"c","payload":null}');
    expect(got).toEqual(['first', 'second']);
    expect(errors).toEqual([['c', boom]]);
    sockets[0].send('{"channel":"c","payload":null}');
    expect(got).toEqual(['first', 'second', 'first']);
  });

  it('unsubscribing is idempotent and keeps the socket open', () => {
    const { stream, sockets } = setup();
    const off = stream.subscribe('a', () => {});
    off();
    off();
    expect(sockets[0].closed).toBe(false);
  });

  it('close is final: no reconnect, no delivery, and later subscriptions do nothing', () => {
    const { stream, sockets, states } = setup();
    const got: unknown[] = [];
    stream.subscribe('a', (p) => got.push(p));
    sockets[0].fail();
    stream.close();
    vi.advanceTimersByTime(60_000);
    expect(sockets).toHaveLength(1);
    expect(states[states.length - 1]).toBe('closed');
    const off = stream.subscribe('a', () => {});
    off();
    expect(sockets).toHaveLength(1);
    expect(stream.state).toBe('closed');
    expect(got).toEqual([]);
  });

  it('reports each state change once', () => {
    const { stream, sockets, states } = setup();
    stream.subscribe('a', () => {});
    sockets[0].fail();
    vi.advanceTimersByTime(250);
    sockets[1].fail();
    vi.advanceTimersByTime(500);
    sockets[2].open();
    expect(states).toEqual(['connecting', 'reconnecting', 'open']);
  });
});
