import type { LibraryTrack } from '../core/types';
import type { MasterReport } from './master.svelte';

export const take = (over: Partial<LibraryTrack> = {}): LibraryTrack => ({
  id: 't1',
  name: 'Night drive',
  prompt: 'warm synthwave at night',
  createdAt: 1_700_000_000_000,
  rating: 0,
  format: 'wav',
  tags: ['synthwave', 'retro'],
  durationSec: 30,
  seed: 7,
  ...over,
});

export const REPORT: MasterReport = {
  settings: { targetLufs: -14, ceilingDbtp: -1 },
  inputLufs: -20.04,
  inputTruePeakDbtp: -3.21,
  gainDb: 3.26,
  maxReductionDb: 0,
  outputLufs: -14.02,
  outputTruePeakDbtp: -1.05,
  targetReached: true,
};
