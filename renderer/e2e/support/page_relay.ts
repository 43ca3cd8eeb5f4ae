// Each of the run's browsers reaches the shell origin (http://wevo.localhost) through a relay of
// its own: its host resolver maps the origin to the relay's port once, at launch, and the relay
// forwards each connection to the page server of the real-Core harness that holds the lease. A
// test file leases a relay for its harness before it opens a page and lets go when the page
// closes; while pages of one harness hold it, a page of another harness gets no lease (and tries
// the next browser's relay, or launches a browser of its own), so that no page ever reaches
// another test's Core.
import { createServer as createHttpServer, type Server as HttpServer } from 'node:http';
import { connect, createServer, type Server, type Socket } from 'node:net';

export interface PageRelay {
  /** The port the browser's host resolver maps the shell origin to. */
  port: number;
  /** The address of the lease route: POST /lease?port=N, POST /release?lease=ID. */
  control: string;
  close(): Promise<void>;
}

function listen(server: Server | HttpServer): Promise<number> {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      resolve(typeof address === 'object' && address ? address.port : 0);
    });
  });
}

export async function startPageRelay(): Promise<PageRelay> {
  let target: number | null = null;
  const holders = new Set<string>();
  const sockets = new Set<Socket>();
  let next = 0;

  const relay = createServer((inbound) => {
    if (target === null) {
      inbound.destroy();
      return;
    }
    const outbound = connect(target, '127.0.0.1');
    for (const s of [inbound, outbound]) {
      sockets.add(s);
      s.once('close', () => sockets.delete(s));
      s.once('error', () => {
        inbound.destroy();
        outbound.destroy();
      });
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });

  const control = createHttpServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://relay');
    const answer = (status: number, body: unknown) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.method !== 'POST') return answer(405, { error: 'POST only' });
    if (url.pathname === '/lease') {
      const port = Number(url.searchParams.get('port'));
      if (!Number.isInteger(port) || port <= 0 || port > 65535) return answer(400, { error: 'no port' });
      if (holders.size > 0 && target !== port) return answer(409, { error: `held for port ${target}` });
      target = port;
      const lease = String(++next);
      holders.add(lease);
      return answer(200, { lease });
    }
    if (url.pathname === '/release') {
      holders.delete(url.searchParams.get('lease') ?? '');
      // The last page of the harness is gone: so are its connections (a browser keeps them open
      // for reuse, and the harness's page server would wait for them when it stops), and none is
      // carried over to the next harness.
      if (holders.size === 0) for (const s of sockets) s.destroy();
      return answer(200, {});
    }
    return answer(404, { error: 'no such route' });
  });

  const port = await listen(relay);
  const controlPort = await listen(control);
  return {
    port,
    control: `http://127.0.0.1:${controlPort}`,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise<void>((resolve) => relay.close(() => resolve()));
      control.closeAllConnections();
      await new Promise<void>((resolve) => control.close(() => resolve()));
    },
  };
}

/** Leases the relay for the harness page server on `port`: the release function, or null when
 * pages of another harness hold it. */
export async function leaseRelay(control: string, port: number): Promise<(() => Promise<void>) | null> {
  const res = await fetch(`${control}/lease?port=${port}`, { method: 'POST' });
  if (res.status === 409) return null;
  if (!res.ok) throw new Error(`the page relay refused a lease (${res.status}): ${await res.text()}`);
  const { lease } = (await res.json()) as { lease: string };
  return async () => {
    await fetch(`${control}/release?lease=${encodeURIComponent(lease)}`, { method: 'POST' });
  };
}
