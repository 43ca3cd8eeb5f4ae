// Starts every feature module, in a fixed order, from the page's Core address.
import { bootAgent } from './agent';
import type { FeatureContext } from './context';
import { bootEngineDoctor, bootGenerationDerive, bootModelShelf, bootToolPlugins } from './engine_modules';
import { bootLibraryCuration, bootPlaylists, bootWorkspaces } from './library_modules';
import { nav } from './nav.svelte';
import { bootExport, bootImportAudio, bootRecipeOpen, bootVexlo } from './shell_modules';

export function bootFeatureModules(ctx: FeatureContext): void {
  bootToolPlugins(ctx);
  bootExport(ctx);
  bootAgent(ctx);
  bootImportAudio(ctx);
  bootRecipeOpen(ctx.host, () => nav.go('generate'));
  bootVexlo(ctx);
  bootLibraryCuration(ctx);
  bootPlaylists(ctx);
  bootWorkspaces(ctx);
  bootGenerationDerive(ctx);
  bootEngineDoctor(ctx);
  bootModelShelf(ctx);
}
