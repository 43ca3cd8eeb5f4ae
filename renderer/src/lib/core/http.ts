// Channel calls over the Core's loopback HTTP endpoint.
import { isObject, linkFailure, type Reply } from './reply';

export type Invoke = <T = unknown>(channel: string, ...args: unknown[]) => Promise<Reply<T>>;
export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

/**
 * Positional arguments as the JSON array the Core expects. Trailing undefined arguments are
 * dropped so that an optional argument left out is not sent as null.
 */
export function encodeArgs(args: readonly unknown[]): string {
  let end = args.length;
  while (end > 0 && args[end - 1] === undefined) end -= 1;
  const kept = args.slice(0, end).map((a) => (a === undefined ? null : a));
  return JSON.stringify(kept);
}

export function stripTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

const defaultFetch: FetchLike = (input, init) => globalThis.fetch(input, init);

export function createHttpInvoke(baseUrl: string, token: string, fetchFn?: FetchLike): Invoke {
  const base = stripTrailingSlashes(baseUrl);
  const doFetch = fetchFn ?? defaultFetch;
  return async <T = unknown>(channel: string, ...args: unknown[]): Promise<Reply<T>> => {
    let body: string;
    try {
      body = encodeArgs(args);
    } catch (cause) {
      return linkFailure('bad-args', channel, { cause });
    }
    let res: Response;
    try {
      res = await doFetch(`${base}/v1/ipc/${encodeURIComponent(channel)}`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
        body,
      });
    } catch (cause) {
      return linkFailure('unreachable', channel, { cause });
    }
    let parsed: unknown = undefined;
    try {
      parsed = JSON.parse(await res.text());
    } catch {
      parsed = undefined;
    }
    // An envelope always wins over the status: the Core's own refusals arrive as envelopes.
    if (isObject(parsed) && parsed.ok === true) {
      return { ok: true, data: ('data' in parsed ? parsed.data : null) as T };
    }
    if (isObject(parsed) && parsed.ok === false) {
      if (typeof parsed.error === 'string' && parsed.error !== '') {
        return { ok: false, error: parsed.error };
      }
      return linkFailure('failed', channel, { status: res.status });
    }
    if (res.status === 401 || res.status === 403) {
      return linkFailure('unauthorized', channel, { status: res.status });
    }
    return linkFailure('bad-response', channel, { status: res.status });
  };
}
