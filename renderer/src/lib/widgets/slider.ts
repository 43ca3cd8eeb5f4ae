// Value rules of the one slider control: snapping, keys and pointer positions. Pure functions so
// every screen steps, snaps and reports values the same way.

export type SliderStep = number | 'any';

export function sliderRatio(value: number, min: number, max: number): number {
  if (!(max > min)) return 0;
  const r = (value - min) / (max - min);
  return Number.isFinite(r) ? Math.min(1, Math.max(0, r)) : 0;
}

/** Digits after the decimal point of a number's shortest text form (exponent forms included). */
export function decimalsOf(x: number): number {
  if (!Number.isFinite(x)) return 0;
  const text = String(x);
  const m = /^-?\d*(?:\.(\d+))?(?:e([+-]\d+))?$/i.exec(text);
  if (!m) return 0;
  const frac = m[1]?.length ?? 0;
  const exp = m[2] ? Number(m[2]) : 0;
  return Math.max(0, frac - exp);
}

export function clampSnap(v: number, min: number, max: number, step: SliderStep): number {
  if (!(max > min)) return min;
  let x = Math.min(max, Math.max(min, v));
  if (typeof step === 'number' && step > 0) {
    // Math.round sends halves towards positive infinity, which is the rule here.
    const snapped = Math.round((x - min) / step) * step + min;
    const d = Math.max(decimalsOf(step), decimalsOf(min));
    x = Number(Math.min(snapped, max).toFixed(Math.min(d, 100)));
  }
  return x;
}

export interface SliderShape {
  value: number;
  min: number;
  max: number;
  step: SliderStep;
  keyStep?: number;
  pageStep?: number;
}

/** The candidate for a key, snapped; null for a key the slider leaves alone. */
export function sliderValueForKey(key: string, s: SliderShape): number | null {
  const keyStep = s.keyStep ?? (s.step === 'any' ? 1 : s.step);
  const pageStep = s.pageStep ?? (s.max - s.min) / 10;
  let candidate: number;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowUp':
      candidate = s.value + keyStep;
      break;
    case 'ArrowLeft':
    case 'ArrowDown':
      candidate = s.value - keyStep;
      break;
    case 'PageUp':
      candidate = s.value + pageStep;
      break;
    case 'PageDown':
      candidate = s.value - pageStep;
      break;
    case 'Home':
      candidate = s.min;
      break;
    case 'End':
      candidate = s.max;
      break;
    default:
      return null;
  }
  return clampSnap(candidate, s.min, s.max, s.step);
}

export interface SliderBox {
  left: number;
  bottom: number;
  width: number;
  height: number;
}

export function sliderValueForPointer(
  point: { x: number; y: number },
  box: SliderBox,
  s: Pick<SliderShape, 'min' | 'max' | 'step'>,
  vertical: boolean,
): number | null {
  const span = vertical ? box.height : box.width;
  if (!(span > 0)) return null;
  const offset = vertical ? box.bottom - point.y : point.x - box.left;
  const ratio = Math.min(1, Math.max(0, offset / span));
  return clampSnap(s.min + ratio * (s.max - s.min), s.min, s.max, s.step);
}
