// The pictures of the progress view, drawn on a canvas from the progress values alone, so the
// same take with the same seed always grows the same picture.
import { CODES_PER_SECOND, mulberry32, valueNoise, type DecodeEstimate, type GenState, type Palette } from './progress';

export interface Scene {
  state: GenState;
  estimate: DecodeEstimate | null;
  palette: Palette;
  seed: number;
  /** Milliseconds on the page clock (drives pulsing and drifting). */
  now: number;
  reducedMotion: boolean;
  /** The finished take's waveform and how much of it is revealed (0 to 1). */
  peaks: number[] | null;
  reveal: number;
}

function expectedCodes(state: GenState): number {
  const d = typeof state.plan.durationSec === 'number' && state.plan.durationSec > 0 ? state.plan.durationSec : 30;
  return Math.max(1, Math.round(d * CODES_PER_SECOND));
}

function contour(ctx: CanvasRenderingContext2D, w: number, h: number, seed: number, roughness: number, layer: number) {
  const x0 = w * 0.06;
  const span = w * 0.88;
  const mid = h * 0.55;
  const amp = h * 0.28;
  const off = (seed % 1000) / 10;
  ctx.beginPath();
  const points = 120;
  for (let i = 0; i <= points; i++) {
    const u = i / points;
    const smooth = Math.sin(u * Math.PI) * (valueNoise(u * 3 + off, 0.5) - 0.5) * 2;
    const rough = (valueNoise(u * 40 + off, layer * 1.7) - 0.5) * 2;
    const y = mid - amp * (smooth * (1 - roughness) + rough * roughness) * Math.sin(u * Math.PI);
    if (i === 0) ctx.moveTo(x0 + span * u, y);
    else ctx.lineTo(x0 + span * u, y);
  }
  ctx.stroke();
}

export function drawRibbon(ctx: CanvasRenderingContext2D, w: number, h: number, s: Scene): void {
  const { state, palette } = s;
  ctx.fillStyle = palette.bg;
  ctx.fillRect(0, 0, w, h);

  // One small cell per expected code, filled up to the codes seen.
  const cells = expectedCodes(state);
  const cw = (w * 0.88) / cells;
  for (let i = 0; i < cells; i++) {
    ctx.globalAlpha = i < state.codes ? 0.85 : 0.15;
    ctx.fillStyle = i < state.codes ? palette.accent : palette.highlight;
    ctx.fillRect(w * 0.06 + i * cw, h * 0.12, Math.max(1, cw - 1), 4);
  }
  ctx.globalAlpha = 1;

  ctx.strokeStyle = palette.accent;
  if (state.steps > 0) {
    for (let k = 1; k <= state.step; k++) {
      const roughness = k === state.step ? state.noise : Math.min(1, state.noise + (state.step - k) * 0.08);
      ctx.globalAlpha = 0.15 + (0.6 * k) / state.steps;
      ctx.lineWidth = k === state.step ? 2.5 : 1;
      contour(ctx, w, h, s.seed, roughness, k);
    }
  } else if (state.codes > 0) {
    ctx.globalAlpha = 0.15;
    ctx.lineWidth = 1;
    contour(ctx, w, h, s.seed, 1, 0);
  }
  ctx.globalAlpha = 1;

  if (state.phase === 'decode') {
    ctx.globalAlpha = s.reducedMotion ? 0.12 : 0.08 + 0.06 * Math.sin(s.now / 600);
    ctx.fillStyle = palette.highlight;
    ctx.fillRect(w * 0.06, h * 0.55 - h * 0.28, w * 0.88, h * 0.56);
    ctx.globalAlpha = 1;
  }
  const fraction = s.estimate?.fraction ?? (state.phase === 'finish' || state.phase === 'done' ? 1 : 0);
  ctx.fillStyle = palette.highlight;
  ctx.fillRect(w * 0.06, h * 0.92, w * 0.88 * fraction, 2);

  if (s.peaks) {
    const n = s.peaks.length;
    const bw = (w * 0.88) / n;
    ctx.fillStyle = palette.accent;
    for (let i = 0; i < Math.floor(n * s.reveal); i++) {
      const a = s.peaks[i] * h * 0.28;
      ctx.fillRect(w * 0.06 + i * bw, h * 0.55 - a, Math.max(1, bw - 1), Math.max(1, a * 2));
    }
  }
}

export function drawBloom(ctx: CanvasRenderingContext2D, w: number, h: number, s: Scene): void {
  const { state, palette } = s;
  ctx.fillStyle = palette.bg;
  ctx.fillRect(0, 0, w, h);
  const cx = w / 2;
  const cy = h / 2;
  const r = Math.min(w, h) * 0.32;

  const dots = expectedCodes(state);
  for (let i = 0; i < dots; i++) {
    const a = -Math.PI / 2 + (i / dots) * Math.PI * 2;
    ctx.globalAlpha = i < state.codes ? 0.9 : 0.15;
    ctx.fillStyle = i < state.codes ? palette.accent : palette.highlight;
    ctx.beginPath();
    ctx.arc(cx + Math.cos(a) * r, cy + Math.sin(a) * r, 1.5, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.globalAlpha = 1;

  if (state.phase !== 'queued' && state.phase !== 'plan' && state.phase !== 'codes') {
    const settle = state.steps > 0 ? Math.min(1, (1 - state.noise) / 0.7) : 0;
    const rand = mulberry32(s.seed);
    const drift = s.reducedMotion ? 0 : s.now / 4000;
    ctx.fillStyle = palette.highlight;
    for (let i = 0; i < 900; i++) {
      const a = rand() * Math.PI * 2 + drift * (rand() - 0.5);
      const spread = (rand() - 0.5) * r * 0.9 * (1 - settle);
      const rr = r + spread;
      ctx.globalAlpha = 0.25;
      ctx.fillRect(cx + Math.cos(a) * rr, cy + Math.sin(a) * rr, 1.2, 1.2);
    }
    ctx.globalAlpha = 1;
  }

  const fraction = s.estimate?.fraction ?? (state.phase === 'finish' || state.phase === 'done' ? 1 : 0);
  if (fraction > 0) {
    ctx.strokeStyle = palette.accent;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(cx, cy, r * 1.12, -Math.PI / 2, -Math.PI / 2 + fraction * Math.PI * 2);
    ctx.stroke();
  }

  if (s.peaks) {
    const n = s.peaks.length;
    ctx.strokeStyle = palette.accent;
    ctx.lineWidth = 1.5;
    for (let i = 0; i < Math.floor(n * s.reveal); i++) {
      const a = -Math.PI / 2 + (i / n) * Math.PI * 2;
      const len = s.peaks[i] * r * 0.5;
      ctx.beginPath();
      ctx.moveTo(cx + Math.cos(a) * (r - len), cy + Math.sin(a) * (r - len));
      ctx.lineTo(cx + Math.cos(a) * (r + len), cy + Math.sin(a) * (r + len));
      ctx.stroke();
    }
  }
}
