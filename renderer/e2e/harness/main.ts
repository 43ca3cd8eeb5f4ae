// The real page start, plus a handle on the player store so a browser test can select tracks
// (the Library screens that normally do so are not part of this build).
import { player } from '../../src/lib/player/player.svelte';
import '../../src/main';

(window as unknown as { __player: typeof player }).__player = player;
