// A stub of the Core's loopback server over real sockets: the request guard (host, origin,
// bearer token, the two WebSocket subprotocols), the channel route with reply envelopes,
// the event stream and the track media route with byte ranges.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';
import { WebSocketServer, type WebSocket } from 'ws';

export type Envelope = { ok: true; data: unknown } | { ok: false; error: string };
export type Handler = (args: unknown[]) => Envelope | Promise<Envelope>;

export interface Call {
  channel: string;
  args: unknown[];
  at: number;
}
export interface Upgrade {
  at: number;
  protocols: string[];
  accepted: boolean;
}
export interface MediaRequest {
  id: string;
  method: string;
  range: string | null;
}

export const TOKEN = 'e2e-session-token-0123456789abcdef0123456789';

export class StubCore {
  readonly calls: Call[] = [];
  readonly upgrades: Upgrade[] = [];
  readonly mediaRequests: MediaRequest[] = [];
  readonly refusals: { path: string; status: number }[] = [];
  readonly media = new Map<string, Buffer>();
  /** Largest media answer; longer ranges are answered in part, so the player must ask again. */
  mediaChunk = 32 * 1024;
  /** Delay of every media answer but the first, so a long file is not buffered at once. */
  mediaDelayMs = 0;
  /** While true, event stream handshakes are refused as if the Core were restarting. */
  refuseEvents = false;
  private readonly handlers = new Map<string, Handler>();
  private readonly sockets = new Set<WebSocket>();
  private readonly wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has('quarn.v1') ? 'quarn.v1' : false),
  });
  private server!: Server;
  port = 0;

  constructor(
    readonly allowedOrigin: string,
    readonly token = TOKEN,
  ) {}

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  on(channel: string, handler: Handler | Envelope): this {
    this.handlers.set(channel, typeof handler === 'function' ? handler : () => handler);
    return this;
  }

  callsOf(channel: string): Call[] {
    return this.calls.filter((c) => c.channel === channel);
  }

  push(channel: string, payload: unknown): number {
    const frame = JSON.stringify({ channel, payload });
    for (const s of this.sockets) s.send(frame);
    return this.sockets.size;
  }

  get openSockets(): number {
    return this.sockets.size;
  }

  /** Drops every event stream connection, as a restarting Core would. */
  dropSockets(): void {
    for (const s of this.sockets) s.terminate();
    this.sockets.clear();
  }

  async start(): Promise<this> {
    this.server = createServer((req, res) => void this.handle(req, res));
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket as Socket, head));
    await new Promise<void>((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = (this.server.address() as AddressInfo).port;
    return this;
  }

  async close(): Promise<void> {
    this.dropSockets();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  // ---- guard -------------------------------------------------------------------------------

  private hostAllowed(req: IncomingMessage): boolean {
    const host = (req.headers.host ?? '').trim().toLowerCase();
    return host === `127.0.0.1:${this.port}` || host === `localhost:${this.port}`;
  }

  private originRefusal(req: IncomingMessage): string | null {
    if (!req.headers.host) return 'host header is missing';
    if (!this.hostAllowed(req)) return 'host is not allowed';
    const origin = req.headers.origin;
    if (origin !== undefined && origin.replace(/\/+$/, '').toLowerCase() !== this.allowedOrigin) {
      return 'origin is not allowed';
    }
    return null;
  }

  private bearer(req: IncomingMessage): string | null {
    const m = /^bearer\s+(.+)$/i.exec(req.headers.authorization ?? '');
    return m ? m[1].trim() : null;
  }

  private cors(req: IncomingMessage, res: ServerResponse): void {
    if (req.headers.origin) {
      res.setHeader('access-control-allow-origin', req.headers.origin);
      res.setHeader('vary', 'Origin');
    }
  }

  private envelope(res: ServerResponse, status: number, body: unknown, extra: Record<string, string> = {}): void {
    res.writeHead(status, {
      'content-type': 'application/json',
      'cache-control': 'no-store',
      ...extra,
    });
    res.end(JSON.stringify(body));
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const refusal = this.originRefusal(req);
    if (refusal) {
      this.refusals.push({ path, status: 403 });
      this.envelope(res, 403, { ok: false, error: refusal });
      return;
    }
    if (req.method === 'OPTIONS') {
      if (req.headers.origin && req.headers['access-control-request-method']) {
        this.cors(req, res);
        res.writeHead(204, {
          'access-control-allow-methods': 'GET, POST',
          'access-control-allow-headers': 'authorization, content-type',
          'access-control-max-age': '600',
        });
        res.end();
      } else {
        this.envelope(res, 405, { ok: false, error: 'method not allowed' });
      }
      return;
    }
    this.cors(req, res);
    if (path === '/v1/health') {
      this.envelope(res, 200, { ok: true, data: { name: 'quarn-core', version: '0.0.1', api: 'v1' } });
      return;
    }
    if (this.bearer(req) !== this.token) {
      this.refusals.push({ path, status: 401 });
      this.envelope(res, 401, { ok: false, error: 'unauthorized' }, { 'www-authenticate': 'Bearer' });
      return;
    }
    if (req.method === 'POST' && path.startsWith('/v1/ipc/')) {
      await this.invoke(path.slice('/v1/ipc/'.length), req, res);
      return;
    }
    const media = /^\/v1\/media\/track\/([^/]+)$/.exec(path);
    if (media && (req.method === 'GET' || req.method === 'HEAD')) {
      if (this.mediaDelayMs > 0 && this.mediaRequests.length > 0) {
        await new Promise((r) => setTimeout(r, this.mediaDelayMs));
      }
      this.serveMedia(media[1], req, res);
      return;
    }
    // Stem files are kept under "stem/<track>/<set>/<role>" in the media map.
    const stem = /^\/v1\/media\/stem\/([^/]+\/[^/]+\/[^/]+)$/.exec(path);
    if (stem && (req.method === 'GET' || req.method === 'HEAD')) {
      this.serveMedia(`stem/${stem[1]}`, req, res);
      return;
    }
    this.envelope(res, 404, { ok: false, error: 'not found' });
  }

  private async invoke(channel: string, req: IncomingMessage, res: ServerResponse): Promise<void> {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const body = Buffer.concat(chunks).toString('utf8');
    let args: unknown[] = [];
    if (body.trim() !== '') {
      const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
      if (type !== 'application/json') {
        this.envelope(res, 415, { ok: false, error: 'content-type must be application/json' });
        return;
      }
      try {
        args = JSON.parse(body);
      } catch {
        this.envelope(res, 400, { ok: false, error: 'args are not valid JSON' });
        return;
      }
      if (!Array.isArray(args)) {
        this.envelope(res, 400, { ok: false, error: 'args must be a JSON array' });
        return;
      }
    }
    this.calls.push({ channel, args, at: Date.now() });
    const handler = this.handlers.get(channel);
    if (!handler) {
      this.envelope(res, 404, { ok: false, error: `No handler registered for '${channel}'` });
      return;
    }
    this.envelope(res, 200, await handler(args));
  }

  private serveMedia(id: string, req: IncomingMessage, res: ServerResponse): void {
    const range = typeof req.headers.range === 'string' ? req.headers.range : null;
    this.mediaRequests.push({ id, method: req.method ?? 'GET', range });
    const body = this.media.get(id);
    if (!body) {
      res.writeHead(404, { 'content-length': '0' }).end();
      return;
    }
    const m = range ? /^bytes=(\d*)-(\d*)$/.exec(range) : null;
    if (range && m) {
      let start = m[1] === '' ? body.length - Number(m[2]) : Number(m[1]);
      let end = m[1] !== '' && m[2] !== '' ? Number(m[2]) : body.length - 1;
      start = Math.max(0, start);
      end = Math.min(end, body.length - 1, start + this.mediaChunk - 1);
      if (start > end || start >= body.length) {
        res.writeHead(416, { 'content-range': `bytes */${body.length}` }).end();
        return;
      }
      const part = body.subarray(start, end + 1);
      res.writeHead(206, {
        'content-type': 'audio/wav',
        'accept-ranges': 'bytes',
        'content-range': `bytes ${start}-${end}/${body.length}`,
        'content-length': String(part.length),
      });
      res.end(req.method === 'HEAD' ? undefined : part);
      return;
    }
    res.writeHead(200, {
      'content-type': 'audio/wav',
      'accept-ranges': 'bytes',
      'content-length': String(body.length),
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  }

  // ---- event stream ------------------------------------------------------------------------

  private upgrade(req: IncomingMessage, socket: Socket, head: Buffer): void {
    const protocols = (req.headers['sec-websocket-protocol'] ?? '')
      .split(',')
      .map((p) => p.trim())
      .filter((p) => p !== '');
    const record: Upgrade = { at: Date.now(), protocols, accepted: false };
    this.upgrades.push(record);
    const refuse = (status: number, text: string) => {
      socket.write(`HTTP/1.1 ${status} ${text}\r\nconnection: close\r\ncontent-length: 0\r\n\r\n`);
      socket.destroy();
    };
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    if (this.refuseEvents) return refuse(503, 'Service Unavailable');
    if (path !== '/v1/events' || this.originRefusal(req)) return refuse(403, 'Forbidden');
    const bearer = protocols.find((p) => p.startsWith('quarn.bearer.'));
    const token = this.bearer(req) ?? (bearer ? bearer.slice('quarn.bearer.'.length) : null);
    if (token !== this.token) return refuse(401, 'Unauthorized');
    record.accepted = true;
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.sockets.add(ws);
      ws.on('close', () => this.sockets.delete(ws));
    });
  }
}
