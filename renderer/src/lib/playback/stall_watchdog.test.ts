import { describe, expect, it } from 'vitest';
import { StallWatchdog, wholeBuffered, type WatchedMedia } from './stall_watchdog';

const ranges = (...pairs: [number, number][]) => ({
  length: pairs.length,
  start: (i: number) => pairs[i][0],
  end: (i: number) => pairs[i][1],
});

/** A 20 s element as WebKit leaves it stalled: playing wanted, not paused, no data ahead. */
const stalledAt = (t: number, buffered: [number, number][] = [[0, 20]]): Partial<Media> => ({
  currentTime: t,
  readyState: 2,
  buffered: ranges(...buffered),
});

interface Media extends WatchedMedia {
  wanted: boolean;
}

/** One look at the element: the time it is taken and what has changed since the look before. */
type Look = { ms: number; reset?: true } & Partial<Media>;

/** The actions other than "wait", each with the time of the look that gave it. */
function run(looks: Look[]): string[] {
  const dog = new StallWatchdog({ stallMs: 3000, maxRecoveries: 3 });
  let el: Media = {
    wanted: true,
    paused: false,
    ended: false,
    seeking: false,
    readyState: 4,
    currentTime: 0,
    duration: 20,
    buffered: ranges([0, 20]),
  };
  const seen: string[] = [];
  for (const { ms, reset, ...change } of looks) {
    el = { ...el, ...change };
    if (reset) dog.reset();
    const a = dog.check(el, el.wanted, ms);
    if (a.kind === 'recover') seen.push(`${ms}: recover at ${a.atSec}`);
    else if (a.kind === 'give-up') seen.push(`${ms}: give up`);
  }
  return seen;
}

/** Looks every `step` ms from `from` up to and including `to`, with `state` at each. */
function every(from: number, to: number, step: number, state: Partial<Media> = {}): Look[] {
  const out: Look[] = [];
  for (let ms = from; ms <= to; ms += step) out.push({ ms, ...state });
  return out;
}

/** Plays on from `fromSec` in real time, looking every 250 ms. */
function playing(fromMs: number, toMs: number, fromSec: number): Look[] {
  return every(fromMs, toMs, 250).map((l) => ({ ...l, currentTime: fromSec + (l.ms - fromMs) / 1000, readyState: 4 }));
}

describe('stall watchdog', () => {
  // Looks every 250 ms, a stall of 3 s, three reloads: the times below follow from these.
  it.each<[string, Look[], string[]]>([
    [
      'a stall with the whole file at hand is reloaded once, at its spot, after the stall has lasted',
      [
        ...playing(0, 1000, 6.5),
        ...every(1250, 4250, 250, stalledAt(7.5)),
        // The reload: back at the start while it loads, then at its spot, then playing on.
        { ms: 4500, currentTime: 0, readyState: 0, buffered: ranges() },
        { ms: 4750, currentTime: 7.5, readyState: 1, seeking: true },
        ...playing(5000, 9000, 7.5),
      ],
      ['4250: recover at 7.5'],
    ],
    [
      'waiting for data that is still missing is no stall, however long',
      [...playing(0, 500, 3), ...every(750, 60_000, 250, stalledAt(3.5, [[0, 12]]))],
      [],
    ],
    [
      'data that came in two pieces with a gap is not the whole file',
      [
        ...playing(0, 500, 3),
        ...every(
          750,
          20_000,
          250,
          stalledAt(3.5, [
            [0, 10],
            [10.2, 20],
          ]),
        ),
      ],
      [],
    ],
    [
      'the stall is counted from when the last of the data came',
      [
        ...playing(0, 500, 3),
        ...every(750, 10_000, 250, stalledAt(3.5, [[0, 19]])),
        ...every(10_250, 14_000, 250, { buffered: ranges([0, 20]) }),
      ],
      ['13250: recover at 3.5'],
    ],
    [
      'an element paused by the user is left alone',
      [...playing(0, 500, 3), ...every(750, 20_000, 250, { ...stalledAt(3.5), paused: true, wanted: false })],
      [],
    ],
    [
      'an element the player no longer wants playing is left alone, even while it says it plays',
      [...playing(0, 500, 3), ...every(750, 20_000, 250, { ...stalledAt(3.5), wanted: false })],
      [],
    ],
    [
      'an element that is seeking, or has ended, is left alone',
      [
        ...playing(0, 500, 3),
        ...every(750, 10_000, 250, { ...stalledAt(3.5), seeking: true }),
        ...every(10_250, 20_000, 250, { ...stalledAt(20), seeking: false, ended: true }),
      ],
      [],
    ],
    [
      'an element with data ahead is no stall of this kind',
      [...playing(0, 500, 3), ...every(750, 20_000, 250, { currentTime: 3.5, readyState: 4 })],
      [],
    ],
    [
      'a stall that ends by itself before its time is not reloaded',
      [...playing(0, 500, 3), ...every(750, 3500, 250, stalledAt(3.5)), ...playing(3750, 9000, 3.5)],
      [],
    ],
    [
      'a user seek or play starts the count of the stall again',
      [...playing(0, 500, 3), ...every(750, 2500, 250, stalledAt(3.5)), { ms: 2750, reset: true }, ...every(3000, 6000, 250)],
      ['6000: recover at 3.5'],
    ],
    [
      'reloads that do not help are bounded, then the player gives up once',
      [...playing(0, 500, 3), ...every(750, 18_000, 250, stalledAt(3.5))],
      [
        '3750: recover at 3.5',
        '7000: recover at 3.5',
        '10250: recover at 3.5',
        '13500: give up',
        // Given up, the count starts over: the player has stopped, and a new Play is a new try.
        '17000: recover at 3.5',
      ],
    ],
    [
      'a reload that plays only a moment before the same stall still counts against the bound',
      [
        ...playing(0, 500, 3),
        ...every(750, 3750, 250, stalledAt(3.5)),
        ...playing(4000, 4250, 3.5),
        ...every(4500, 14_500, 250, stalledAt(3.8)),
      ],
      ['3750: recover at 3.5', '7750: recover at 3.8', '11000: recover at 3.8', '14250: give up'],
    ],
    [
      'a reload that helped clears the count, so a later stall gets every reload again',
      [
        ...playing(0, 500, 3),
        ...every(750, 10_250, 250, stalledAt(3.5)),
        ...playing(11_000, 13_000, 3.5),
        ...every(13_250, 26_000, 250, stalledAt(5.5)),
      ],
      [
        '3750: recover at 3.5',
        '7000: recover at 3.5',
        '10250: recover at 3.5',
        '16250: recover at 5.5',
        '19500: recover at 5.5',
        '22750: recover at 5.5',
        '26000: give up',
      ],
    ],
  ])('%s', (_what, looks, want) => {
    expect(run(looks)).toEqual(want);
  });

  it.each<[string, number, [number, number][], boolean]>([
    ['one range over the whole file', 20, [[0, 20]], true],
    ['one range within the rounding of its ends', 20, [[0.04, 19.96]], true],
    ['a range short of the end', 20, [[0, 19.9]], false],
    ['a range after the start', 20, [[0.1, 20]], false],
    [
      'two ranges with a gap',
      20,
      [
        [0, 9],
        [9.5, 20],
      ],
      false,
    ],
    [
      'a later range that covers all',
      20,
      [
        [0, 1],
        [0, 20],
      ],
      true,
    ],
    ['no length yet', Number.NaN, [[0, 20]], false],
    ['a stream of unknown length', Number.POSITIVE_INFINITY, [[0, 20]], false],
    ['nothing buffered', 20, [], false],
  ])('the whole file is at hand: %s', (_what, duration, buffered, want) => {
    const el = {
      paused: false,
      ended: false,
      seeking: false,
      readyState: 2,
      currentTime: 0,
      duration,
      buffered: ranges(...buffered),
    };
    expect(wholeBuffered(el)).toBe(want);
  });
});
