// The wording of sibling-application failures: known codes get a sentence naming the other
// application; anything else goes through userMessage.
import { userMessage } from '../core/user_message';

const TEXTS: Record<string, string> = {
  device_revoked: '<app> no longer has access. Connect it again in Settings > Audio analysis.',
  unauthorized: '<app> no longer has access. Connect it again in Settings > Audio analysis.',
  pair_denied: "<app> wasn't allowed to connect. Connect it again in Settings > Audio analysis.",
  scope_denied: "<app> isn't allowed to do that. Connect it again in Settings > Audio analysis.",
  disabled: 'Connected apps are turned off in this copy of Quarn. Restart Quarn to try again.',
  not_started: 'Quarn is still connecting to your other apps. Try again in a moment.',
  not_installed: "<app> isn't installed. Install it, then try again.",
  did_not_start: "<app> didn't open. Open it yourself, then try again.",
  declined: "<app> didn't accept the track. Try again.",
  not_accepted: "<app> can't open this. Update <app>, then try again.",
  api_version_unsupported: '<app> needs an update to work with Quarn.',
  transport: "<app> couldn't be reached. Make sure it's open, then try again.",
  resource_locked: '<app> is busy. Try again in a moment.',
  no_track: "This track couldn't be found. Refresh your library and try again.",
  not_found: "This item couldn't be found. Refresh your library and try again.",
  not_pending: 'This send already finished or timed out. Send the track again.',
};

function errorText(cause: unknown): string | null {
  if (typeof cause === 'string') return cause;
  if (cause instanceof Error) return cause.message;
  if (typeof cause === 'object' && cause !== null) {
    const c = cause as { error?: unknown; message?: unknown };
    if (typeof c.error === 'string') return c.error;
    if (typeof c.message === 'string') return c.message;
  }
  return null;
}

export function vexloMessage(cause: unknown, fallback: string, app = 'The other app'): string {
  const text = errorText(cause);
  const code = text ? /^([a-z][a-z_]*):\s/.exec(text)?.[1] : undefined;
  const sentence = code ? TEXTS[code] : undefined;
  if (sentence) return sentence.replaceAll('<app>', app);
  return userMessage(cause, fallback);
}
