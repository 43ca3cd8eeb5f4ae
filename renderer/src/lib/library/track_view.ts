// Requests that the Library view open one track's detail, now or when it next listens.

type Listener = (trackId: string) => void;
let listener: Listener | null = null;
let waiting: string | null = null;

export function requestTrackView(trackId: string): void {
  if (listener) listener(trackId);
  else waiting = trackId;
}

/** The Library view registers here; a request made before it listened is handed over once. */
export function onTrackViewRequest(next: Listener): () => void {
  listener = next;
  if (waiting !== null) {
    const id = waiting;
    waiting = null;
    next(id);
  }
  return () => {
    if (listener === next) listener = null;
  };
}
