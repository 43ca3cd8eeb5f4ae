// A loopback HTTPS stand-in for both cloud providers' model registries ("/api/v1/models" of
// OpenRouter, "/v1/models" of ImageRouter), with a throwaway self-signed certificate that the
// Core harness trusts through --cloud-ca. It answers only the keys it was given, as the services
// answer a wrong key (401), and records the key each request carried.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const OPENROUTER_MODELS = {
  data: [
    {
      id: 'or/writer',
      name: 'Writer',
      context_length: 32000,
      architecture: { input_modalities: ['text'], output_modalities: ['text'] },
      pricing: { prompt: '0', completion: '0' },
    },
    {
      id: 'or/poet',
      name: 'Poet',
      context_length: 128000,
      architecture: { input_modalities: ['text'], output_modalities: ['text'] },
      pricing: { prompt: '0.000003', completion: '0.000015' },
    },
  ],
};
export const IMAGEROUTER_MODELS = {
  data: [{ id: 'ir/cover', architecture: { output_modalities: ['image'] }, pricing: { min: 0.01, average: 0.02, max: 0.04 } }],
};

export class CloudStub {
  private constructor(
    private readonly dir: string,
    private readonly server: Server,
    readonly caFile: string,
    /** The bearer key of every request, in order. */
    readonly keys: readonly string[],
  ) {}

  static async start(accepted: readonly string[]): Promise<CloudStub> {
    const dir = mkdtempSync(join(tmpdir(), 'quarn-cloud-stub-'));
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
    const keys: string[] = [];
    const server = createServer({ key: readFileSync(tlsKey), cert: readFileSync(caFile) }, (req, res) => {
      const bearer = /^Bearer (.*)$/.exec(req.headers.authorization ?? '')?.[1] ?? '';
      keys.push(bearer);
      const path = req.url ?? '/';
      const body = path === '/api/v1/models' ? OPENROUTER_MODELS : path.startsWith('/v1/models') ? IMAGEROUTER_MODELS : null;
      if (!body) {
        res.writeHead(404).end();
      } else if (!accepted.includes(bearer)) {
        res.writeHead(401, { 'content-type': 'application/json' }).end('{"error":{"message":"No auth credentials found"}}');
      } else {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
      }
    });
    await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
    return new CloudStub(dir, server, caFile, keys);
  }

  get base(): string {
    return `https://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
