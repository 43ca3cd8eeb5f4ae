import type { ViewId } from '../features/nav.svelte';
import type { IconName } from './icons';

export interface NavItem {
  id: ViewId;
  label: string;
  icon: IconName;
}

export const NAV_ITEMS: readonly NavItem[] = Object.freeze([
  { id: 'home', label: 'Home', icon: 'home' },
  { id: 'generate', label: 'Create', icon: 'waveform' },
  { id: 'library', label: 'Library', icon: 'music' },
  { id: 'styles', label: 'Styles', icon: 'grid' },
  { id: 'training', label: 'Training', icon: 'book' },
  { id: 'plugins', label: 'Plugins', icon: 'plugin' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
]);

export interface Availability {
  generate: boolean;
  training: boolean;
}

export const UNAVAILABLE_REASON: Partial<Record<ViewId, string>> = Object.freeze({
  generate: 'Install an engine pack from Plugins first',
  training: 'Install the training pack from Plugins first',
});

export function disabledReason(id: ViewId, availability: Availability): string | null {
  if (id === 'generate' && !availability.generate) return UNAVAILABLE_REASON.generate!;
  if (id === 'training' && !availability.training) return UNAVAILABLE_REASON.training!;
  return null;
}
