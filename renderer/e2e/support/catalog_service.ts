// A plug-in catalog service on 127.0.0.1 for the real Core: HTTPS with a throwaway self-signed
// certificate, the catalog (and, when asked, a community trainings index) signed with a throwaway
// Ed25519 key, and the packs' files. Both keys are made when the service starts and live in a
// temporary folder that stop() removes; the Core harness is given the public key and the
// certificate (never the private keys).
//
// A file can be held part-way: its first piece is sent, the rest waits until the test lets it go,
// so that the screen can be seen mid-download without any timing guesses.
import { execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign, type KeyObject } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export interface PackFile {
  path: string;
  bytes: Buffer;
}

export interface Held {
  /** Resolves once the first piece of the file has been sent. */
  started: Promise<void>;
  /** Sends the rest of the file. */
  release(): void;
}

export class CatalogService {
  private readonly dir: string;
  private readonly signer: KeyObject;
  private readonly server: Server;
  private readonly files = new Map<string, Buffer>();
  private readonly holds = new Map<string, { started: () => void; gate: Promise<void> }>();
  private readonly releases: (() => void)[] = [];
  private document = '';
  private signature = '';
  private trainings = '';
  private trainingsSignature = '';
  /** The public key the catalog verifies under, and the certificate the server presents. */
  readonly keyFile: string;
  readonly caFile: string;
  /** Every path asked for, in order. */
  readonly requests: string[] = [];

  private constructor(dir: string, signer: KeyObject, server: Server, keyFile: string, caFile: string) {
    this.dir = dir;
    this.signer = signer;
    this.server = server;
    this.keyFile = keyFile;
    this.caFile = caFile;
  }

  static async start(): Promise<CatalogService> {
    const dir = mkdtempSync(join(tmpdir(), 'quarn-catalog-'));
    const tlsKey = join(dir, 'tls-key.pem');
    const caFile = join(dir, 'tls-cert.pem');
    execFileSync(
      'openssl',
      [
        'req',
        '-x509',
        '-newkey',
        'ec',
        '-pkeyopt',
        'ec_paramgen_curve:P-256',
        '-nodes',
        '-keyout',
        tlsKey,
        '-out',
        caFile,
        '-days',
        '1',
        '-subj',
        '/CN=127.0.0.1',
        '-addext',
        'subjectAltName=IP:127.0.0.1',
      ],
      { stdio: 'ignore' },
    );
    const { publicKey, privateKey } = generateKeyPairSync('ed25519');
    const keyFile = join(dir, 'catalog-key.pem');
    writeFileSync(keyFile, publicKey.export({ type: 'spki', format: 'pem' }));
    // The server's handler needs the service, which needs the server: assigned once, after.
    // eslint-disable-next-line prefer-const
    let self!: CatalogService;
    const server = createServer({ key: readFileSync(tlsKey), cert: readFileSync(caFile) }, (req, res) => {
      void self.answer(req.url ?? '/', res);
    });
    self = new CatalogService(dir, privateKey, server, keyFile, caFile);
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    return self;
  }

  get origin(): string {
    return `https://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }
  /** The catalog base address for QUARN_CATALOG_BASE. */
  get base(): string {
    return `${this.origin}/v2`;
  }

  /** The community trainings index base address for QUARN_TRAININGS_INDEX_BASE. */
  get trainingsBase(): string {
    return `${this.origin}/trainings`;
  }

  /** Publishes a community trainings index of these entries, signed with the catalog's key over
   * its exact bytes; with `forged`, under a signature of other bytes, as a tampered copy has. */
  publishTrainings(trainings: Record<string, unknown>[], opts: { forged?: boolean } = {}): void {
    this.trainings = JSON.stringify({ schema: 1, generatedAt: '2026-01-01T00:00:00Z', trainings });
    const signed = opts.forged ? `${this.trainings} ` : this.trainings;
    this.trainingsSignature = sign(null, Buffer.from(signed), this.signer).toString('base64');
  }

  /** Serves `file` and returns its asset record for a manifest. */
  asset(file: PackFile): Record<string, unknown> {
    this.files.set(`/files/${file.path}`, file.bytes);
    return {
      path: file.path,
      sha256: createHash('sha256').update(file.bytes).digest('hex'),
      bytes: file.bytes.length,
      sources: [{ kind: 'vendor', url: `${this.origin}/files/${file.path}` }],
    };
  }

  /** The next download of `path` stops after its first piece until released. */
  hold(path: string): Held {
    let started!: () => void;
    let release!: () => void;
    const startedP = new Promise<void>((r) => (started = r));
    const gate = new Promise<void>((r) => (release = r));
    this.holds.set(`/files/${path}`, { started, gate });
    this.releases.push(release);
    return { started: startedP, release };
  }

  /** Lets every held file go, so that nothing waits on the test once it has ended. */
  releaseAll(): void {
    for (const release of this.releases) release();
  }

  /** Publishes a catalog of these manifests, signed over its exact bytes. */
  publish(manifests: Record<string, unknown>[]): void {
    this.document = JSON.stringify({
      schemaVersion: 1,
      generatedAt: '2026-01-01T00:00:00Z',
      plugins: manifests.map((manifest) => ({ manifest })),
    });
    this.signature = sign(null, Buffer.from(this.document), this.signer).toString('base64');
  }

  async stop(): Promise<void> {
    for (const h of this.holds.values()) h.started();
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    rmSync(this.dir, { recursive: true, force: true });
  }

  private async answer(url: string, res: import('node:http').ServerResponse): Promise<void> {
    const path = url.split('?')[0];
    this.requests.push(path);
    if (path === '/v2/catalog.json' && this.document) {
      res.writeHead(200, { 'content-type': 'application/json' }).end(this.document);
      return;
    }
    if (path === '/v2/catalog.json.sig' && this.signature) {
      res.writeHead(200, { 'content-type': 'text/plain' }).end(this.signature);
      return;
    }
    if (path === '/trainings/index.json' && this.trainings) {
      res.writeHead(200, { 'content-type': 'application/json' }).end(this.trainings);
      return;
    }
    if (path === '/trainings/index.json.sig' && this.trainingsSignature) {
      res.writeHead(200, { 'content-type': 'text/plain' }).end(this.trainingsSignature);
      return;
    }
    const bytes = this.files.get(path);
    if (!bytes) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
    const held = this.holds.get(path);
    if (!held) {
      res.end(bytes);
      return;
    }
    this.holds.delete(path);
    const cut = Math.floor(bytes.length / 4);
    res.write(bytes.subarray(0, cut));
    held.started();
    await held.gate;
    res.end(bytes.subarray(cut));
  }
}
