// The official MCP TypeScript SDK client against quarn-mcp and the real Core, over the stdio
// transport (the SDK starts the program) and over the Streamable HTTP transport (the program on
// a loopback port with its session token): the seven tools listed, the library paged, and one
// generation asked, approved by the user, run once and refused on repeat.
// The C++ test that starts the Core sets QUARN_MCP_PROGRAM, QUARN_DATA_DIR and QUARN_TEST_PAGE.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const program = process.env.QUARN_MCP_PROGRAM;
const dataDir = process.env.QUARN_DATA_DIR;
const page = process.env.QUARN_TEST_PAGE;
assert.ok(program && dataDir && page, 'QUARN_MCP_PROGRAM, QUARN_DATA_DIR and QUARN_TEST_PAGE');

const TOOLS = ['list_capabilities', 'generate_song', 'queue_status', 'cancel_job', 'list_library', 'split_stems', 'publish_asset'];

async function confirm(approvalId) {
  const r = await fetch(`${page}/__gesture`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ channel: 'approvals:confirm', args: [approvalId] }),
  });
  const reply = await r.json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.data.confirmed, true);
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result;
}

async function entries(client) {
  const { structuredContent } = await call(client, 'queue_status', {});
  assert.equal(structuredContent.status, 'ok');
  return structuredContent.data.entries.length;
}

async function session(client, label, seed) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  assert.equal(client.getServerVersion().name, 'quarn-mcp');

  const first = (await call(client, 'list_library', { limit: 2 })).structuredContent;
  assert.equal(first.status, 'ok');
  assert.equal(first.data.total, 3);
  assert.equal(first.data.tracks.length, 2);
  const rest = (await call(client, 'list_library', { limit: 2, offset: 2 })).structuredContent;
  assert.equal(rest.data.tracks.length, 1);

  const args = { prompt: `sdk over ${label}`, durationSec: 6, seed, preset: 'turbo-validated' };
  const before = await entries(client);
  const asked = await call(client, 'generate_song', args);
  assert.equal(asked.isError, false);
  assert.equal(asked.structuredContent.status, 'pending_approval', JSON.stringify(asked.structuredContent));
  const { approvalId } = asked.structuredContent;
  await confirm(approvalId);

  const ran = await call(client, 'generate_song', { ...args, approvalId });
  assert.equal(ran.structuredContent.status, 'ok', JSON.stringify(ran.structuredContent));
  assert.equal(ran.isError, false);
  assert.equal(await entries(client), before + 1);

  const again = await call(client, 'generate_song', { ...args, approvalId });
  assert.equal(again.structuredContent.status, 'pending_approval');
  assert.equal(again.structuredContent.approvalId, approvalId);
  assert.equal(await entries(client), before + 1);
}

// Over standard input and output, started by the SDK.
{
  const client = new Client({ name: 'quarn-sdk-interop', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: program, env: { QUARN_DATA_DIR: dataDir }, stderr: 'inherit' }));
  await session(client, 'stdio', 11);
  await client.close();
}

// Over Streamable HTTP, with the program serving a loopback port.
{
  const bridge = spawn(program, ['--http', '0'], { env: { ...process.env, QUARN_DATA_DIR: dataDir }, stdio: ['ignore', 'ignore', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    bridge.stderr.on('data', (chunk) => {
      text += chunk;
      const m = /quarn-mcp listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)\n/.exec(text);
      if (m) resolve(m[1]);
    });
    bridge.on('exit', (code) => reject(new Error(`quarn-mcp exited with ${code}: ${text}`)));
  });
  const token = readFileSync(join(dataDir, 'mcp-session-token'), 'utf8');
  const client = new Client({ name: 'quarn-sdk-interop', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { authorization: `Bearer ${token}` } } }));
  await session(client, 'http', 12);
  await client.close();
  const exited = new Promise((resolve) => bridge.on('exit', resolve));
  bridge.kill('SIGTERM');
  assert.equal(await exited, 0);
}
console.log('sdk interop: stdio and http passed');
