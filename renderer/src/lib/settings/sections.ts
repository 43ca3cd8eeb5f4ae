// The sections of the Settings screen, in display order.
import type { IconName } from '../chrome/icons';

export type SectionId =
  | 'appearance'
  | 'engine'
  | 'analysis'
  | 'stems'
  | 'cloud'
  | 'local'
  | 'storage'
  | 'diagnostics'
  | 'feedback'
  | 'updates'
  | 'agents';

export interface Section {
  id: SectionId;
  icon: IconName;
  title: string;
  detail: string;
}

export const SECTIONS: readonly Section[] = Object.freeze([
  { id: 'appearance', icon: 'skin', title: 'Appearance', detail: 'Skins, per-token edits, export and import' },
  { id: 'engine', icon: 'flame', title: 'Engine', detail: 'Default engine, performance, restart, and health' },
  { id: 'analysis', icon: 'waveform', title: 'Audio analysis', detail: 'BPM and key providers, defaults, comparisons' },
  { id: 'stems', icon: 'stems', title: 'Stems', detail: 'Stem separator, model choice, and GPU or CPU' },
  { id: 'cloud', icon: 'cube', title: 'Cloud providers', detail: 'Your own keys for song ideas and cover art' },
  { id: 'local', icon: 'edit', title: 'Local model', detail: 'Song ideas and lyrics from a model server on this computer' },
  { id: 'storage', icon: 'folder', title: 'Data location', detail: 'Where plugins, tracks, and styles live on disk' },
  { id: 'diagnostics', icon: 'shield', title: 'Diagnostics', detail: 'Opt-in logs and support bundles' },
  { id: 'feedback', icon: 'mail', title: 'Feedback', detail: 'Report a bug, request a feature, or ask a question' },
  { id: 'updates', icon: 'refresh', title: 'Updates', detail: 'Current version and update checks' },
  { id: 'agents', icon: 'shield', title: 'Agents', detail: 'What AI agents connected to Quarn may change' },
]);
