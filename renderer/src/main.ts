// Page start: backdrop, the user's skin before the first paint, the Core bridge, then the App.
import { mount } from 'svelte';
import './styles/tokens.css';
import './styles/base.css';
import App from './lib/frame/App.svelte';
import { coreLink } from './lib/core/bridge';
import { createHttpInvoke } from './lib/core/http';
import { PREVIEWS_ON_GLOBAL, startWithPreviewsOn } from './lib/prefs/storage';
import {
  allInstalledSkinsCss,
  applyOverrides,
  applySkin,
  injectInstalledSkinsCss,
  installedSkinIds,
  readCachedInstalledSkins,
  readSkin,
  syncInstalledSkins,
} from './lib/skins';

function applyStoredSkin(root: HTMLElement, installedIds: ReadonlySet<string>): void {
  const id = applySkin(readSkin(undefined, installedIds), root, installedIds);
  applyOverrides(id, root);
}

async function start(): Promise<void> {
  const html = document.documentElement;
  html.setAttribute('data-backdrop', 'opaque');
  // Before any screen reads a switch: some read theirs once, when they are built.
  startWithPreviewsOn((window as unknown as Record<string, unknown>)[PREVIEWS_ON_GLOBAL]);

  const cached = readCachedInstalledSkins();
  injectInstalledSkinsCss(allInstalledSkinsCss(cached));
  applyStoredSkin(html, installedSkinIds(cached));

  const root = document.getElementById('app');
  if (!root) throw new Error('renderer root #app not found');

  const { bootCoreBridge } = await import('./lib/app/boot');
  const changed = await bootCoreBridge(window, root);
  if (changed) applyStoredSkin(html, installedSkinIds(readCachedInstalledSkins()));

  mount(App, { target: root });
}

async function syncSkins(): Promise<void> {
  const link = coreLink();
  if (!link) return;
  const skins = await syncInstalledSkins(createHttpInvoke(link.baseUrl, link.token));
  applyStoredSkin(document.documentElement, installedSkinIds(skins));
}

const begun = start();
begun.then(syncSkins).catch((error: unknown) => {
  console.error(error);
});

/** Settles when the Core bridge is installed and the App mounted, or when the start failed. Parts
 * mounted beside the App (the browser tests' harness) wait on it: they reach the Core through the
 * bridge, which is installed only once the boot chunk has loaded. */
export const started: Promise<void> = begun.then(
  () => {},
  () => {},
);
