// The page's boot step (loaded as its own chunk): installs the Core bridge, marks the window's
// drag regions, starts the feature modules and synchronises the renderer preferences.
import { coreLink, installCoreBridge, type InstallOptions } from '../core/bridge';
import { typedInvoke } from '../core/channels';
import { createHttpInvoke } from '../core/http';
import { bootFeatureModules } from '../features/start';
import { featureContext } from '../features/context';
import { corePrefsBackend, setPrefsBackend, syncPrefsFromCore } from '../prefs/mirror';

export const START_FAILURE_TEXT = "Quarn couldn't start its background service. Quit and reopen Quarn. Details: ";
export const DRAG_REGION_SELECTOR = '.titlebar, .titlebar .brand, .titlebar .brand .name, .titlebar .drag';
export const DRAG_REGION_ATTRIBUTE = 'data-wevo-drag-region';
export const PREFS_SYNC_TIMEOUT_MS = 2000;

/** Marks the title bar's drag regions now, or after the first change that brings them. */
export function markDragRegions(root: HTMLElement): void {
  const mark = () => {
    const found = root.querySelectorAll(DRAG_REGION_SELECTOR);
    found.forEach((el) => el.setAttribute(DRAG_REGION_ATTRIBUTE, ''));
    return found.length > 0;
  };
  if (mark()) return;
  const observer = new MutationObserver(() => {
    if (mark()) observer.disconnect();
  });
  observer.observe(root, { childList: true, subtree: true });
}

function withTimeout(p: Promise<boolean>, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      () => {
        clearTimeout(timer);
        resolve(false);
      },
    );
  });
}

/** Resolves true when the preference sync changed local values the caller must re-apply. */
export async function bootCoreBridge(win: Window, root: HTMLElement, opts: InstallOptions = {}): Promise<boolean> {
  const installed = installCoreBridge(win, opts);
  if (installed.status === 'unavailable') {
    root.textContent = START_FAILURE_TEXT + installed.reason;
    throw new Error(`Quarn Core is not available: ${installed.reason}`);
  }
  if (installed.status === 'preload') return false;
  const link = coreLink()!;
  markDragRegions(root);
  bootFeatureModules(featureContext(link.baseUrl, link.token, link.host));
  const invoke = typedInvoke(createHttpInvoke(link.baseUrl, link.token, opts.fetch));
  const backend = corePrefsBackend(invoke);
  setPrefsBackend(backend);
  return withTimeout(syncPrefsFromCore(backend), PREFS_SYNC_TIMEOUT_MS);
}
