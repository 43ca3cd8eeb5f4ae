// The real page start, plus handles for browser tests of parts no screen of this build shows
// on its own: the player store (so a test can select tracks), the sample pack action (which
// the Create layout places beside the loop controls), and the track drawer and song page (which
// the Library view opens from its rows). A handle mounts its part only once the page's start has
// ended, as the App itself is: the parts reach the Core through the bridge, which is installed
// after the boot chunk has loaded (often after the page's load event), and a part mounted before
// that finds no Core and never learns of one.
import { mount, unmount } from 'svelte';
import { openDerive } from '../../src/lib/library/derive_dialogs.svelte';
import TrackDrawer from '../../src/lib/libraryview/drawer/TrackDrawer.svelte';
import { library } from '../../src/lib/library/library.svelte';
import { player } from '../../src/lib/playback/player.svelte';
import SamplePackAction from '../../src/lib/samplepack/SamplePackAction.svelte';
import SongPage from '../../src/lib/song/SongPage.svelte';
import { started } from '../../src/main';

const w = window as unknown as Record<string, unknown>;
w.__player = player;
w.__library = library;
w.__openDerive = openDerive;
w.__mountSamplePack = async (props: { prompt: string; preset: string; bpm?: number | null; bars?: number | null }) => {
  await started;
  const target = document.createElement('div');
  target.id = 'sample-pack-host';
  document.body.append(target);
  mount(SamplePackAction, { target, props });
};

/** A button that opens the drawer for one take, as a library row does; closing unmounts it. */
w.__addDrawerOpener = async (trackId: string, label: string) => {
  await started;
  const opener = document.createElement('button');
  opener.type = 'button';
  opener.textContent = label;
  const target = document.createElement('div');
  document.body.append(opener, target);
  opener.addEventListener('click', () => {
    const drawer = mount(TrackDrawer, {
      target,
      props: { trackId, onclose: () => void unmount(drawer) },
    });
  });
};

w.__mountSongPage = async (trackId: string) => {
  await started;
  const target = document.createElement('div');
  target.id = 'song-page-host';
  document.body.append(target);
  mount(SongPage, { target, props: { trackId, onback: () => target.remove() } });
};
