// Pushed events for code that has no client at hand; a no-op until the bridge is installed.
import type { PushListener } from './events';

type Source = (channel: string, listener: PushListener) => () => void;
let source: Source | null = null;

export function setCorePushSource(next: Source | null): void {
  source = next;
}

export function onCorePush(channel: string, listener: PushListener): () => void {
  return source ? source(channel, listener) : () => {};
}
