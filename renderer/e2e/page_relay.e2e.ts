// The relay behind a run browser's shell origin: it reaches the page server whose harness
// holds the lease, refuses a lease for another one meanwhile, and ends the connections of a
// harness with its last lease.
import { createServer, type Server } from 'node:http';
import { connect, type Socket } from 'node:net';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { leaseRelay, startPageRelay, type PageRelay } from './support/page_relay';

let relay: PageRelay;
const servers: Server[] = [];

async function pageServer(name: string): Promise<number> {
  const server = createServer((_req, res) => res.end(name));
  servers.push(server);
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', () => resolve()));
  return (server.address() as { port: number }).port;
}

/** One keep-alive HTTP/1.1 request over `socket`; the answer's body. */
function ask(socket: Socket): Promise<string> {
  return new Promise((resolve, reject) => {
    let answer = '';
    const onData = (d: Buffer) => {
      answer += d.toString();
      const split = answer.indexOf('\r\n\r\n');
      const length = /content-length: (\d+)/i.exec(answer);
      if (split >= 0 && length && answer.length >= split + 4 + Number(length[1])) {
        socket.off('data', onData);
        resolve(answer.slice(split + 4));
      }
    };
    socket.on('data', onData);
    socket.once('error', reject);
    socket.write('GET / HTTP/1.1\r\nHost: wevo.localhost\r\n\r\n');
  });
}

function open(): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const socket = connect(relay.port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });
}

beforeAll(async () => {
  relay = await startPageRelay();
});

afterAll(async () => {
  await relay?.close();
  for (const s of servers) {
    s.closeAllConnections();
    await new Promise<void>((resolve) => s.close(() => resolve()));
  }
});

test('the relay reaches the leased page server only, and hands over once every lease is let go', async () => {
  const first = await pageServer('first');
  const second = await pageServer('second');

  // Unleased, a connection is ended at once.
  const unleased = await open();
  await new Promise<void>((resolve) => unleased.once('close', () => resolve()));

  const a = await leaseRelay(relay.control, first);
  const b = await leaseRelay(relay.control, first);
  expect(a).not.toBeNull();
  expect(b).not.toBeNull();
  const kept = await open();
  expect(await ask(kept)).toBe('first');
  // Pages of the first harness hold it: the second gets no lease.
  expect(await leaseRelay(relay.control, second)).toBeNull();
  await a!();
  expect(await leaseRelay(relay.control, second)).toBeNull();
  expect(await ask(kept)).toBe('first');
  // The first harness's connections end with its last lease.
  const closed = new Promise<void>((resolve) => kept.once('close', () => resolve()));
  await b!();
  await closed;

  const c = await leaseRelay(relay.control, second);
  expect(c).not.toBeNull();
  expect(await ask(await open())).toBe('second');
  await c!();
});
