// The creation-actions probe's evidence as the card reads it, and the texts made from it.
import { mediaUrl } from '../../core/media';
import type { Channel } from '../../core/channels';
import { isObject } from '../../core/reply';

export interface ProbeEvidence {
  passed: boolean;
  engineVersion?: string;
  ranAt: number;
  note: string;
  sourceSec: number;
  requestedExtendSec: number;
  outputSec: number;
  elapsedMs: number;
  mediaAvailable: boolean;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function asEvidence(v: unknown): ProbeEvidence | null {
  if (!isObject(v)) return null;
  const { ranAt, sourceSec, requestedExtendSec, outputSec, elapsedMs } = v;
  if (!finite(ranAt) || !finite(sourceSec) || !finite(requestedExtendSec) || !finite(outputSec) || !finite(elapsedMs))
    return null;
  return {
    passed: v.passed === true,
    ...(typeof v.engineVersion === 'string' ? { engineVersion: v.engineVersion } : {}),
    ranAt,
    note: typeof v.note === 'string' ? v.note : '',
    sourceSec,
    requestedExtendSec,
    outputSec,
    elapsedMs,
    mediaAvailable: v.mediaAvailable === true,
  };
}

export function durationLine(e: ProbeEvidence): string {
  return (
    `${e.sourceSec}s source + ${e.requestedExtendSec}s requested extension returned ` +
    `${e.outputSec.toFixed(2)}s in ${(e.elapsedMs / 1000).toFixed(1)}s.`
  );
}

/** The probe media of one run: a new address per run, so the player loads the new audio. */
export function probeMedia(kind: 'source' | 'result', ranAt: number): string {
  return mediaUrl('quarn-probe', `${kind}?run=${ranAt}`);
}

/** Where "Play around the boundary" starts: 1.5 seconds before the seam, never before 0. */
export function boundaryStart(seam: number): number {
  return Math.max(0, seam - 1.5);
}

/** A player clock reading: seconds with one decimal, "0.0s" when unknown. */
export function clockText(seconds: number): string {
  return `${(Number.isFinite(seconds) ? seconds : 0).toFixed(1)}s`;
}

export const PLAYBACK_REFUSED = 'Playback could not start.';
export const AUDIO_UNAVAILABLE = 'Probe audio is unavailable. Run the probe again.';

// The evidence of the last run is null until a probe has run.
declare module '../../core/channels' {
  interface Channels {
    'engine:actions-probe': Channel<[], ProbeEvidence>;
    'engine:actions-evidence': Channel<[], ProbeEvidence | null>;
  }
}
