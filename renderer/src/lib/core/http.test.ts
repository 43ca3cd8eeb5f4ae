import { describe, expect, it, vi } from 'vitest';
import { response } from '../../test/fakes';
import { createHttpInvoke, encodeArgs } from './http';
import { CORE_FAILURE_COPY } from './reply';

describe('encodeArgs', () => {
  it.each([
    { args: [], body: '[]' },
    { args: ['id'], body: '["id"]' },
    { args: ['id', undefined], body: '["id"]' },
    { args: ['id', undefined, undefined], body: '["id"]' },
    { args: [undefined, 2], body: '[null,2]' },
    { args: [undefined], body: '[]' },
    { args: [null], body: '[null]' },
    { args: [{ a: 1 }, [true]], body: '[{"a":1},[true]]' },
  ])('$args → $body', ({ args, body }) => {
    expect(encodeArgs(args)).toBe(body);
  });
});

describe('createHttpInvoke', () => {
  function setup(res: Response | Error) {
    const fetch = vi.fn(async () => {
      if (res instanceof Error) throw res;
      return res;
    });
    return { fetch, invoke: createHttpInvoke('http://127.0.0.1:4000//', 'tok', fetch) };
  }

  it('posts the encoded arguments with the bearer token to the escaped channel path', async () => {
    const { fetch, invoke } = setup(response('{"ok":true,"data":{"x":1}}'));
    await expect(invoke('library:detail', 'id-1', undefined)).resolves.toEqual({ ok: true, data: { x: 1 } });
    expect(fetch).toHaveBeenCalledWith('http://127.0.0.1:4000/v1/ipc/library%3Adetail', {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: 'Bearer tok' },
      body: '["id-1"]',
    });
  });

  it.each([
    { name: 'ok without data', body: '{"ok":true}', status: 200, reply: { ok: true, data: null } },
    {
      name: 'Core error text',
      body: '{"ok":false,"error":"not_found: no track"}',
      status: 200,
      reply: { ok: false, error: 'not_found: no track' },
    },
    {
      name: 'refusal envelope with 401',
      body: '{"ok":false,"error":"unauthorized"}',
      status: 401,
      reply: { ok: false, error: 'unauthorized' },
    },
    {
      name: 'envelope with code',
      body: '{"ok":false,"error":"scope denied","code":"scope_denied"}',
      status: 403,
      reply: { ok: false, error: 'scope denied' },
    },
  ])('passes the envelope through: $name', async ({ body, status, reply }) => {
    const { invoke } = setup(response(body, status));
    await expect(invoke('c')).resolves.toEqual(reply);
  });

  it.each([
    { name: 'empty error', body: '{"ok":false,"error":""}', status: 200, code: 'failed' },
    { name: 'error not text', body: '{"ok":false,"error":3}', status: 500, code: 'failed' },
    { name: 'HTML with 403', body: '<html>forbidden</html>', status: 403, code: 'unauthorized' },
    { name: 'HTML with 401', body: '<html></html>', status: 401, code: 'unauthorized' },
    { name: 'HTML with 500', body: '<html>oops</html>', status: 500, code: 'bad-response' },
    { name: 'JSON that is no envelope', body: '{"data":1}', status: 200, code: 'bad-response' },
    { name: 'ok not exactly true', body: '{"ok":"true","data":1}', status: 200, code: 'bad-response' },
  ] as const)('maps a broken answer to a link failure: $name', async ({ body, status, code }) => {
    const { invoke } = setup(response(body, status));
    const r = await invoke('queue:snapshot');
    expect(r).toEqual({ ok: false, error: CORE_FAILURE_COPY[code], failure: { code, channel: 'queue:snapshot', status } });
  });

  it('a request that cannot be sent is unreachable, with its cause', async () => {
    const { invoke } = setup(new TypeError('Failed to fetch'));
    await expect(invoke('app:getInfo')).resolves.toEqual({
      ok: false,
      error: CORE_FAILURE_COPY.unreachable,
      failure: { code: 'unreachable', channel: 'app:getInfo', cause: 'Failed to fetch' },
    });
  });

  it('arguments that cannot be encoded are never sent', async () => {
    const { fetch, invoke } = setup(response('{"ok":true}'));
    const r = await invoke('c', 10n);
    expect(r.ok === false && r.failure?.code).toBe('bad-args');
    expect(fetch).not.toHaveBeenCalled();
  });
});
