// The reply every channel call resolves to. Calls never reject: a broken link becomes a reply
// with one of five failure codes whose error text is fixed.

export type FailureCode = 'unreachable' | 'unauthorized' | 'bad-response' | 'failed' | 'bad-args';

export const CORE_FAILURE_COPY: Readonly<Record<FailureCode, string>> = Object.freeze({
  unreachable: 'Quarn lost contact with its background service. Restart Quarn to reconnect.',
  unauthorized: "Quarn couldn't connect to its background service. Restart Quarn to reconnect.",
  'bad-response': 'Quarn got an unexpected answer from its background service. Try again, or restart Quarn.',
  failed: "That didn't work. Try again, or restart Quarn if it keeps happening.",
  'bad-args': "Quarn couldn't send that request. Try again.",
});

/** Diagnostic detail of a reply the bridge made itself; screens rely only on `code`. */
export interface LinkFailure {
  code: FailureCode;
  channel: string;
  status?: number;
  cause?: string;
}

export type Reply<T = unknown> = { ok: true; data: T } | { ok: false; error: string; failure?: LinkFailure };

export function ok<T>(data: T): Reply<T> {
  return { ok: true, data };
}

export function fail(error: string): Reply<never> {
  return { ok: false, error };
}

export function linkFailure(code: FailureCode, channel: string, extra: { status?: number; cause?: unknown } = {}): Reply<never> {
  const failure: LinkFailure = { code, channel };
  if (extra.status !== undefined) failure.status = extra.status;
  if (extra.cause !== undefined) failure.cause = causeText(extra.cause);
  return { ok: false, error: CORE_FAILURE_COPY[code], failure };
}

export function causeText(cause: unknown): string {
  if (cause instanceof Error) return cause.message;
  return String(cause);
}

/** The snake_case code a Core error text starts with ("code: …"), or null. */
export function errorCode(error: string): string | null {
  return /^([a-z_]+):/.exec(error)?.[1] ?? null;
}

/** The reply `call` resolves to, with an exception it throws turned into an error reply. */
export async function settle<T>(call: () => Promise<Reply<T>>): Promise<Reply<T>> {
  try {
    return await call();
  } catch (e) {
    return { ok: false, error: causeText(e) };
  }
}

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A reply envelope as the shell or the Core writes it. */
export function isEnvelope(v: unknown): v is Reply<unknown> {
  if (!isObject(v)) return false;
  if (v.ok === true) return 'data' in v;
  return v.ok === false && typeof v.error === 'string';
}
