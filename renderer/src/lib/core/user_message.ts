// The text a screen shows for a failure: link failures as they are, transport errors as the
// "unreachable" text, anything else (raw Core texts included) as the caller's fallback.
import { CORE_FAILURE_COPY } from './reply';

const LINK_TEXTS = new Set<string>(Object.values(CORE_FAILURE_COPY));
const TRANSPORT_PATTERNS = [
  /^Core unreachable\b/,
  /\bFailed to fetch\b/,
  /\bNetworkError\b/,
  /\bECONNREFUSED\b/,
  /\bECONNRESET\b/,
  // The runtime's own fetch failure, not a Core text such as "catalog fetch failed: …".
  /^(TypeError: )?fetch failed\b/,
];

/** The text a failure carries: the cause itself when it is a text, an error's message, or an
 * object's `error` text, else its `message` text; null without one. */
export function causeText(cause: unknown): string | null {
  if (typeof cause === 'string') return cause;
  if (cause instanceof Error) return cause.message;
  if (typeof cause === 'object' && cause !== null) {
    const c = cause as { error?: unknown; message?: unknown };
    if (typeof c.error === 'string') return c.error;
    if (typeof c.message === 'string') return c.message;
  }
  return null;
}

export function userMessage(cause: unknown, fallback: string): string {
  const text = causeText(cause);
  if (!text) return fallback;
  if (LINK_TEXTS.has(text)) return text;
  if (TRANSPORT_PATTERNS.some((p) => p.test(text))) return CORE_FAILURE_COPY.unreachable;
  return fallback;
}
