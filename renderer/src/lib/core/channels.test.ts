import { describe, expect, it } from 'vitest';
import { typedInvoke } from './channels';

describe('typed channels', () => {
  it('pass the channel and its arguments through unchanged, and hold both to the table', async () => {
    const seen: unknown[][] = [];
    const invoke = typedInvoke(async <T>(channel: string, ...args: unknown[]) => {
      seen.push([channel, ...args]);
      return { ok: true, data: [{ tag: 'warm', count: 2 }] as T };
    });
    const r = await invoke('library:tagCounts');
    // The reply is typed as the tag counts: `count` is read without a cast.
    expect(r.ok && r.data[0].count).toBe(2);
    await invoke('library:setTags', 't1', ['a', 'b']);
    expect(seen).toEqual([['library:tagCounts'], ['library:setTags', 't1', ['a', 'b']]]);
    // svelte-check fails on these lines if the table stops rejecting them.
    // @ts-expect-error the tags are a list
    void invoke('library:setTags', 't1', 'a');
    // @ts-expect-error no such feature channel
    void invoke('library:nope');
  });
});
