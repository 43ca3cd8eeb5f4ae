// Whether Create and Training can be opened.
import type { QuarnApi } from '../core/client';
import type { Availability } from '../chrome/nav_items';

export async function loadAvailability(api: QuarnApi): Promise<Availability> {
  const [engine, pack] = await Promise.all([api.engine.info(), api.training.packState()]);
  return {
    generate: engine.ok && engine.data?.id != null,
    // Where training cannot run the view stays reachable so that it can explain why.
    training: pack.ok && (pack.data?.installed === true || pack.data?.platformSupported === false),
  };
}

/** Whether an install-queue push means an install just completed. */
export function installCompleted(payload: unknown): boolean {
  const history = (payload as { history?: unknown } | null)?.history;
  if (!Array.isArray(history) || history.length === 0) return false;
  return (history[0] as { outcome?: unknown } | null)?.outcome === 'completed';
}
