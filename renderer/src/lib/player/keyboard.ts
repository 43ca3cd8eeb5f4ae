// Which key presses the player answers: Space toggles play, "m" toggles mute.

const INTERACTIVE = 'button, input, textarea, select, a, [role="button"], [role="slider"]';

export function aimedAtControl(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return target.matches(INTERACTIVE);
}

export type PlayerKey = 'toggle-play' | 'toggle-mute' | null;

export function playerKey(e: KeyboardEvent): PlayerKey {
  if (e.ctrlKey || e.altKey || e.metaKey || e.repeat || e.defaultPrevented) return null;
  if (aimedAtControl(e.target)) return null;
  if (e.key === ' ') return 'toggle-play';
  if (e.key === 'm' || e.key === 'M') return 'toggle-mute';
  return null;
}
