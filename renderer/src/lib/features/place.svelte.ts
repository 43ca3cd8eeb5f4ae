// Where the user is in the page: the screen shown, the take open in the Library (on the song
// page or in the drawer) and the take in the player with its position. It is kept in the page's
// own address, in its fragment, so that a page loaded again (the shell reloads one whose process
// was lost) comes back to the same place.
import type { ViewId } from './nav.svelte';

const VIEWS: readonly ViewId[] = ['home', 'generate', 'library', 'styles', 'training', 'plugins', 'settings'];
/** Longer than any take id; a longer value is not one of ours. */
const MAX_ID = 128;
/** Longer than any take: a position past it is not one of ours. */
const MAX_AT_SEC = 24 * 3600;

export interface Playing {
  /** The take in the player. */
  id: string;
  /** Where it stood, in seconds. */
  atSec: number;
}

export interface Place {
  view: ViewId;
  /** The take open in the Library, or null. */
  track: string | null;
  /** The take in the player and its position, or null. */
  playing: Playing | null;
}

const anId = (v: string | null): v is string => v !== null && v !== '' && v.length <= MAX_ID;

function readPlaying(params: URLSearchParams): Playing | null {
  const id = params.get('play');
  if (!anId(id)) return null;
  const at = Number(params.get('at') ?? '0');
  return { id, atSec: Number.isFinite(at) && at >= 0 && at <= MAX_AT_SEC ? at : 0 };
}

/** The place an address fragment names; home with no take for anything else. */
export function readPlace(hash: string): Place {
  const params = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  const view = params.get('view') as ViewId | null;
  const track = params.get('track');
  return {
    view: view !== null && VIEWS.includes(view) ? view : 'home',
    track: anId(track) ? track : null,
    playing: readPlaying(params),
  };
}

/** The fragment of a place: empty for home with no take, so a fresh start's address stays bare. */
export function placeHash(place: Place): string {
  if (place.view === 'home' && place.track === null && place.playing === null) return '';
  const params = new URLSearchParams({ view: place.view });
  if (place.track !== null) params.set('track', place.track);
  if (place.playing !== null) {
    params.set('play', place.playing.id);
    // Tenths of a second: as near as a user finds the spot again.
    params.set('at', String(Math.round(place.playing.atSec * 10) / 10));
  }
  return `#${params.toString()}`;
}

export interface AddressBar {
  readonly location: { hash: string; href: string };
  readonly history: { replaceState(data: unknown, unused: string, url?: string): void };
}

class PlaceStore {
  /** Where the page was when it loaded: the screen and take it comes back to. */
  readonly start: Place;
  view = $state<ViewId>('home');
  track = $state<string | null>(null);
  playing = $state<Playing | null>(null);

  constructor(private readonly bar: AddressBar | null) {
    this.start = readPlace(bar?.location.hash ?? '');
    this.view = this.start.view;
    this.playing = this.start.playing;
    this.startTrack = this.start.track;
    this.startPlaying = this.start.playing;
  }

  private startPlaying: Playing | null;

  /** The take the player held when the page loaded, once: the player takes it up again. */
  takeStartPlaying(): Playing | null {
    const p = this.startPlaying;
    this.startPlaying = null;
    return p;
  }

  private startTrack: string | null;

  /** The take open when the page loaded, once: the Library opens it again when it first shows. */
  takeStartTrack(): string | null {
    const id = this.startTrack;
    this.startTrack = null;
    return id;
  }

  /** Writes the place into the address without a history entry (nothing to go back to). */
  save(): void {
    if (!this.bar) return;
    const hash = placeHash({ view: this.view, track: this.track, playing: this.playing });
    if (hash === this.bar.location.hash) return;
    const url = new URL(this.bar.location.href);
    url.hash = hash;
    try {
      this.bar.history.replaceState(null, '', url.toString());
    } catch {
      /* an address the page may not write: the place is only not kept */
    }
  }
}

export function createPlace(bar: AddressBar | null): PlaceStore {
  return new PlaceStore(bar);
}

export const place = createPlace(typeof window === 'undefined' ? null : window);
