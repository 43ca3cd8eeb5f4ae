// The real page start, plus handles for browser tests of parts no screen of this build shows
// on its own: the player store (so a test can select tracks) and the sample pack action (which
// the Create layout places beside the loop controls).
import { mount } from 'svelte';
import { player } from '../../src/lib/player/player.svelte';
import SamplePackAction from '../../src/lib/samplepack/SamplePackAction.svelte';
import '../../src/main';

const w = window as unknown as Record<string, unknown>;
w.__player = player;
w.__mountSamplePack = (props: { prompt: string; preset: string; bpm?: number | null; bars?: number | null }) => {
  const target = document.createElement('div');
  target.id = 'sample-pack-host';
  document.body.append(target);
  mount(SamplePackAction, { target, props });
};
