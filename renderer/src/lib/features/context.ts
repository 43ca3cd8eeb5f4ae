// What every feature module is built from, and the one-module slot each feature lives in.
import { createHttpInvoke } from '../core/http';
import { causeText, isObject } from '../core/reply';
import type { WevoHost } from '../core/wevo';
import {
  GESTURE_CHANNELS,
  typedInvoke,
  type Call,
  type ChannelArgs,
  type ChannelName,
  type ChannelInvoke,
} from '../core/channels';

export interface FeatureContext {
  baseUrl: string;
  token: string;
  host: WevoHost | null;
  /** The channels the shell routes through "core_gesture". */
  gestureChannels: readonly string[];
}

export function featureContext(baseUrl: string, token: string, host: WevoHost | null): FeatureContext {
  return { baseUrl, token, host, gestureChannels: GESTURE_CHANNELS };
}

export function coreInvoke(ctx: FeatureContext): ChannelInvoke {
  return typedInvoke(createHttpInvoke(ctx.baseUrl, ctx.token));
}

/** A page-wide slot holding a module or nothing; screens treat nothing as "unavailable". */
export interface Slot<T> {
  get(): T | null;
  set(module: T | null): void;
}
export function slot<T>(): Slot<T> {
  let value: T | null = null;
  return {
    get: () => value,
    set: (m) => {
      value = m;
    },
  };
}

export function shellGesture(ctx: FeatureContext, channel: string): boolean {
  return ctx.host !== null && ctx.gestureChannels.includes(channel);
}

/** A gesture channel through the shell; a result that is not an envelope becomes an error. */
export async function gesture<C extends ChannelName>(host: WevoHost, channel: C, args: ChannelArgs<C>): Call<C> {
  const result = await host.core.invoke('core_gesture', { channel, args });
  if (isObject(result) && 'ok' in result) return result as Awaited<Call<C>>;
  return { ok: false, error: `${channel}: the shell returned no result` };
}

/** As `gesture`, with an exception turned into an error reply. */
export async function gestureCaught<C extends ChannelName>(host: WevoHost, channel: C, args: ChannelArgs<C>): Call<C> {
  try {
    return await gesture(host, channel, args);
  } catch (e) {
    return { ok: false, error: `${channel}: ${causeText(e)}` };
  }
}
