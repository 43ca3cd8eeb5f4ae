// The song page as a user reaches it: from a take's row in the Library's list.
import type { Locator, Page } from 'playwright-core';

export const songPage = (page: Page): Locator => page.locator('.song-page');

/** Opens the take's song page from its row (the list must show) and waits for its heading. */
export async function openSongPageOf(page: Page, name: string): Promise<Locator> {
  const row = page.getByRole('group', { name, exact: true });
  await row.hover();
  await row.getByRole('button', { name: `Show details for ${name}` }).click();
  const song = songPage(page);
  await song.getByRole('heading', { name, exact: true }).waitFor();
  return song;
}
