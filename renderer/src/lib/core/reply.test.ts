import { describe, expect, it } from 'vitest';
import { settle } from './reply';

describe('settle', () => {
  it('passes a reply through and turns a thrown exception into an error reply with its text', async () => {
    await expect(settle(async () => ({ ok: true, data: 3 }))).resolves.toEqual({ ok: true, data: 3 });
    await expect(settle(async () => ({ ok: false, error: 'refused' }))).resolves.toEqual({ ok: false, error: 'refused' });
    await expect(
      settle(async () => {
        throw new Error('socket closed');
      }),
    ).resolves.toEqual({ ok: false, error: 'socket closed' });
    await expect(
      settle(() => {
        throw 'plain';
      }),
    ).resolves.toEqual({ ok: false, error: 'plain' });
  });
});
